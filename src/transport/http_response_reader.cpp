/*
 * Reads an HTTP response from the socket into the result fields of an exchange. ReadStatus must
 * run first: it zeroes the head's byte count and passes over interim responses until a final
 * status line is found. ReadHeadersAndBody then goes on from the next line, settles from the
 * fields how the body is framed, and lets one of three body readers append to ResponseBody.
 * Failures travel as the socket's last error, which the methods check after their reads. Limits on
 * line, head, body, trailer and interim responses bound what a server can make the exchange hold.
 */
#include "transport/http_response_reader.h"

#include <limits>

#include "common/text_utils.h"
#include "transport/http_io.h"

namespace varnel {

namespace {

// Gives the whole text when the separator is absent, so a value without parameters needs no case
// of its own. The result is a view into the argument and must not outlive it.
std::string_view Before(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// Shifts only A to Z, whatever the locale; other bytes pass unchanged.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string TooLarge(const char* what, std::size_t limit) {
  return std::string(what) + " larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

// Each comma-separated item goes through the same state machine, so one field "42, 42" and two
// fields "42" both end as kValue with 42. "42, 43" ends as kConflicting, and so does "42,",
// because the empty item after the comma is not readable.
void TContentLength::Add(std::string_view field_value) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = field_value.find(',', at);
    const std::string_view item = TrimView(field_value.substr(at, comma - at));
    std::int32_t parsed = 0;
    const bool readable = ParseInt32(item, parsed);
    switch (state_) {
      case State::kAbsent:
        state_ = readable ? State::kValue : State::kUnreadable;
        if (readable) value_ = parsed;
        break;
      case State::kValue:
        // Numbers are compared, not their spelling: "042" agrees with "42".
        if (!readable || parsed != value_) state_ = State::kConflicting;
        break;
      // No state leads back to kValue from here: "abc, 42" is conflicting although its second item
      // is a good number.
      case State::kUnreadable:
      case State::kConflicting:
        state_ = State::kConflicting;
        break;
    }
    if (comma == std::string_view::npos) return;
    at = comma + 1;
  }
}

TStatusLine SplitStatusLine(std::string_view line) {
  TStatusLine status;
  const std::size_t first = line.find(' ');
  const std::string_view rest =
      first == std::string_view::npos ? TrimView(line) : TrimView(line.substr(first + 1));
  const std::size_t second = rest.find(' ');
  const std::string_view code = TrimView(rest.substr(0, second));
  if (!ParseInt32(code, status.code)) status.code = 0;
  if (second != std::string_view::npos) status.reason = std::string(TrimView(rest.substr(second)));
  return status;
}

// Writes `value` only on success. Blanks are not skipped, so callers trim first.
bool ParseInt32(std::string_view text, std::int32_t& value) {
  if (text.empty()) return false;
  bool negative = false;
  std::size_t at = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    at = 1;
  }
  if (at == text.size()) return false;
  std::int64_t total = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    total = total * 10 + (text[at] - '0');
    // One above the maximum passes here because the sign is applied later: "-2147483648" must
    // parse, while "2147483648" is refused by the range check below. Stopping this early also
    // keeps the 64-bit total from overflowing on a long run of digits.
    if (total > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
  }
  if (negative) total = -total;
  if (total < std::numeric_limits<std::int32_t>::min() ||
      total > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  value = static_cast<std::int32_t>(total);
  return true;
}

// "1A;name=x" is cut to "1A" and gives 1 * 16 + 10 = 26. A line that starts with a blank leaves no
// text and fails, as does a sign.
bool ParseChunkSize(std::string_view line, std::int32_t& size) {
  const std::string_view text = TrimView(Before(TrimView(Before(line, ' ')), ';'));
  if (text.empty()) return false;
  std::int64_t total = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    total = total * 16 + digit;
    // Tested after each digit, so the total cannot overflow however long the line is: "7FFFFFFF"
    // passes, "80000000" does not.
    if (total > std::numeric_limits<std::int32_t>::max()) return false;
  }
  size = static_cast<std::int32_t>(total);
  return true;
}

// Runs for interim responses as well as the final one, so the last status line read decides both
// result fields.
void THTTPIO::ParseStatusLine(const std::string& line) {
  const TStatusLine status = SplitStatusLine(line);
  ResultCode = status.code;
  // The reason is the other side's text: it reaches error lines and logs cleaned and cut short.
  ResultReason = CleanForeignText(status.reason);
  if (!IsSuccess()) SetError(elHTTP, ResultReason);
}

// An empty result means either a blank line or an error, so callers must look at
// Socket.LastError() before they take it for the end of the head.
std::string THTTPIO::RecvHeadLine() {
  std::string line = Socket.RecvString(Timeout, kMaxResponseLineBytes);
  if (Socket.LastError() != 0) return std::string();
  head_bytes_ += Socket.LastLineBytes();
  // The total spans interim responses, status line and header fields together, so a flood of short
  // lines is stopped as well as one long line.
  if (head_bytes_ > kMaxResponseHeadBytes) {
    Socket.SetError(kSocketMessageTooLong, TooLarge("Response head", kMaxResponseHeadBytes));
    return std::string();
  }
  return line;
}

// False does not always mean a broken connection: it also comes back for a response that was read
// properly but whose status is not a success.
bool THTTPIO::ReadStatus() {
  ResultCode = 0;
  ResultReason.clear();
  head_bytes_ = 0;
  int interim = 0;
  for (;;) {
    const std::string line = RecvHeadLine();
    if (Socket.LastError() != 0) break;
    // A blank line ahead of the status line, such as a stray CR LF after an earlier body on a kept
    // connection, is passed over.
    if (line.empty()) continue;
    if (LowerAscii(line.substr(0, 5)) != "http/") {
      // Whatever this is, it is not a response we can frame; the connection goes after it.
      ResponseBody += line;
      ResponseBody += "\r\n";
      ResultCode = 0;
      ResultReason.clear();
      no_status_line_ = true;
      SetError(elHTTP, "Response without status line");
      break;
    }
    ParseStatusLine(line);
    // 101 ends the loop although it is a 1xx code: the connection changes protocol after it, so no
    // further HTTP status line would follow.
    if (ResultCode < 100 || ResultCode > 199 || ResultCode == 101) break;
    if (++interim > kMaxInterimResponses) {
      Socket.SetError(kSocketMessageTooLong,
                      "More than " + std::to_string(kMaxInterimResponses) + " interim responses");
      break;
    }
    // An interim response: its header lines are passed over, then the next status line is read.
    while (!RecvHeadLine().empty()) {
    }
    // The skipping loop also stops on an error, since RecvHeadLine then returns an empty string;
    // this check tells the two apart.
    if (Socket.LastError() != 0) break;
  }
  return Socket.LastError() == 0 && IsSuccess();
}

bool THTTPIO::ReadHeadersAndBody(const std::string& method) {
  enum class Mode { kNone, kSized, kChunked } mode = Mode::kNone;
  TContentLength length;
  // Unless the request was sent as 1.1, the connection is closed after the response whatever the
  // server's fields say.
  bool close = Request.Version != "1.1";
  // Matches the "Proxy-" prefix that WriteRequestHeader puts on its connection line when a proxy
  // is used.
  const std::string_view connection_field = UseProxy ? "proxy-connection" : "connection";
  for (;;) {
    const std::string raw = RecvHeadLine();
    if (Socket.LastError() != 0) return false;
    const std::string_view line = TrimView(raw);
    if (line.empty()) break;
    // A field is known by its whole name: "Content-Length-Range" is not a length.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = LowerAscii(TrimView(line.substr(0, colon)));
    const std::string_view value = TrimView(line.substr(colon + 1));
    if (name == "content-length") {
      length.Add(value);
    } else if (name == "content-type") {
      ResponseContentType = LowerAscii(TrimView(Before(value, ';')));
    } else if (name == "transfer-encoding") {
      if (LowerAscii(value).find("chunked") != std::string::npos) mode = Mode::kChunked;
    } else if (name == connection_field) {
      if (LowerAscii(value).find("close") != std::string::npos) close = true;
    }
  }
  if (mode == Mode::kNone && length.state() == TContentLength::State::kValue) mode = Mode::kSized;

  bool succeeded = true;
  // A chunked body carries its own framing; any length beside it is not read.
  if (mode != Mode::kChunked && length.state() == TContentLength::State::kConflicting) {
    Socket.SetError(kSocketProtocolError, "Conflicting Content-Length");
    succeeded = false;
  } else if (mode == Mode::kSized && length.value() < 0) {
    Socket.SetError(kSocketProtocolError, "Negative Content-Length");
    succeeded = false;
  } else if (method != "HEAD" && ResultCode != 204 && ResultCode != 304) {
    // HEAD, 204 and 304 do not get here: they have no body even when a length is announced, and
    // waiting for one would stall until the timeout.
    switch (mode) {
      case Mode::kSized:
        succeeded = ReadSized(length.value());
        break;
      case Mode::kChunked:
        succeeded = ReadChunked();
        break;
      case Mode::kNone:
        succeeded = ReadToClose();
        // The server has closed its side; the connection is of no further use.
        close = true;
        break;
    }
  }
  LoggedBytes = 0;
  // After a failure, unread bytes may remain in the stream, and a reused connection would take
  // them for the start of the next response.
  if (close || !succeeded || no_status_line_) Disconnect();
  return succeeded;
}

bool THTTPIO::ReadToClose() {
  for (;;) {
    const std::string packet = Socket.RecvPacket(Timeout, true);
    if (Socket.LastError() != 0) break;
    if (ResponseBody.size() + packet.size() > kMaxResponseBodyBytes) {
      Socket.SetError(kSocketMessageTooLong, TooLarge("Response body", kMaxResponseBodyBytes));
      return false;
    }
    ResponseBody += packet;
  }
  // The close is the end mark of this body, so its error is cleared and the read succeeds. After
  // an unclean close the body may be cut short, so the error stays.
  if (Socket.LastError() == kSocketPeerClosed && Socket.PeerClosedCleanly()) {
    Socket.ResetLastError();
    return true;
  }
  return false;
}

bool THTTPIO::ReadSized(std::int32_t size) {
  if (size < 1) return true;
  // Tested before the reserve, so a size that is merely announced cannot force a huge allocation.
  // ResponseBody already holds the earlier chunks, which makes this a limit on the whole chunked
  // body too.
  if (ResponseBody.size() + static_cast<std::size_t>(size) > kMaxResponseBodyBytes) {
    Socket.SetError(kSocketMessageTooLong, TooLarge("Response body", kMaxResponseBodyBytes));
    return false;
  }
  ResponseBody.reserve(ResponseBody.size() + static_cast<std::size_t>(size));
  return Socket.RecvBufferStr(ResponseBody, static_cast<std::size_t>(size), Timeout);
}

// For the lines "5", "hello", "0" and a blank one: size 5 is parsed, ReadSized takes the five
// bytes, the line break left after them reads as an empty line and is skipped, then "0" starts the
// trailer, which the blank line ends.
bool THTTPIO::ReadChunked() {
  for (;;) {
    const std::string line = Socket.RecvString(Timeout, kMaxResponseLineBytes);
    if (Socket.LastError() != 0) break;
    if (line.empty()) continue;
    std::int32_t size = 0;
    if (!ParseChunkSize(line, size)) {
      Socket.SetError(kSocketProtocolError, "Invalid chunk size: " + CleanForeignText(line, 32));
      break;
    }
    if (size == 0) {
      // The trailer: its fields are not used.
      for (int fields = 0; !Socket.RecvString(Timeout, kMaxResponseLineBytes).empty();) {
        // Trailer lines are not charged to head_bytes_, so their number needs a limit of its own.
        if (++fields > kMaxTrailerLines) {
          Socket.SetError(kSocketMessageTooLong,
                          "Trailer longer than " + std::to_string(kMaxTrailerLines) + " lines");
          break;
        }
      }
      break;
    }
    if (!ReadSized(size)) break;
  }
  return Socket.LastError() == 0;
}

}  // namespace varnel
