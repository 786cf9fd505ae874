#include "transport/http_response_reader.h"

#include <limits>

#include "common/text_utils.h"
#include "transport/http_io.h"

namespace varnel {

namespace {

std::string_view Before(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool StartsWith(std::string_view text, std::string_view word) {
  return text.substr(0, word.size()) == word;
}

// The trimmed text after the first ":" of a header line.
std::string_view FieldValue(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : TrimView(line.substr(colon + 1));
}

}  // namespace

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
    if (total > std::numeric_limits<std::int32_t>::max()) return false;
  }
  size = static_cast<std::int32_t>(total);
  return true;
}

void THTTPIO::ParseStatusLine(const std::string& line) {
  const TStatusLine status = SplitStatusLine(line);
  ResultCode = status.code;
  if (!IsSuccess()) SetError(elHTTP, status.reason);
}

bool THTTPIO::ReadStatus() {
  ResultCode = 0;
  for (;;) {
    const std::string line = Socket.RecvString(Timeout);
    if (Socket.LastError() != 0) break;
    if (line.empty()) continue;
    if (LowerAscii(line.substr(0, 5)) != "http/") {
      // Whatever this is, it is not a response we can frame; the connection goes after it.
      ResponseBody += line;
      ResponseBody += "\r\n";
      ResultCode = 0;
      no_status_line_ = true;
      SetError(elHTTP, "Response without status line");
      break;
    }
    ParseStatusLine(line);
    if (ResultCode < 100 || ResultCode > 199 || ResultCode == 101) break;
    // An interim response: its header lines are passed over, then the next status line is read.
    while (!Socket.RecvString(Timeout).empty()) {
    }
    if (Socket.LastError() != 0) break;
  }
  return Socket.LastError() == 0 && IsSuccess();
}

bool THTTPIO::ReadHeadersAndBody(const std::string& method) {
  enum class Mode { kNone, kSized, kChunked } mode = Mode::kNone;
  std::int32_t size = -1;
  bool close = Request.Version != "1.1";
  bool bad_length = false;
  for (;;) {
    const std::string raw = Socket.RecvString(Timeout);
    if (Socket.LastError() != 0) return false;
    const std::string_view trimmed = TrimView(raw);
    if (trimmed.empty()) break;
    const std::string line = LowerAscii(trimmed);
    if (StartsWith(line, "content-length")) {
      const std::string_view value = FieldValue(line);
      if (!ParseInt32(value, size)) {
        size = -1;
      } else if (size < 0) {
        bad_length = true;
      } else if (mode == Mode::kNone) {
        mode = Mode::kSized;
      }
    } else if (StartsWith(line, "content-type")) {
      ResponseContentType = std::string(TrimView(Before(FieldValue(line), ';')));
    } else if (StartsWith(line, "transfer-encoding")) {
      if (FieldValue(line).find("chunked") != std::string_view::npos) mode = Mode::kChunked;
    } else if (StartsWith(line, UseProxy ? "proxy-connection" : "connection")) {
      if (line.find("close") != std::string::npos) close = true;
    }
  }

  bool succeeded = true;
  if (bad_length && mode != Mode::kChunked) {
    Socket.SetError(kSocketProtocolError, "Negative Content-Length");
    succeeded = false;
  } else if (method != "HEAD" && ResultCode != 204 && ResultCode != 304) {
    switch (mode) {
      case Mode::kSized:
        succeeded = ReadSized(size);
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
  if (close || !succeeded || no_status_line_) Disconnect();
  return succeeded;
}

bool THTTPIO::ReadToClose() {
  for (;;) {
    const std::string packet = Socket.RecvPacket(Timeout, true);
    if (Socket.LastError() != 0) break;
    if (ResponseBody.size() + packet.size() > kMaxResponseBodyBytes) {
      Socket.SetError(kSocketMessageTooLong, "Response body larger than " +
                                                 std::to_string(kMaxResponseBodyBytes) + " bytes");
      return false;
    }
    ResponseBody += packet;
  }
  if (Socket.LastError() == kSocketPeerClosed && Socket.PeerClosedCleanly()) {
    Socket.ResetLastError();
    return true;
  }
  return false;
}

bool THTTPIO::ReadSized(std::int32_t size) {
  if (size < 1) return true;
  if (ResponseBody.size() + static_cast<std::size_t>(size) > kMaxResponseBodyBytes) {
    Socket.SetError(kSocketMessageTooLong, "Response body larger than " +
                                               std::to_string(kMaxResponseBodyBytes) + " bytes");
    return false;
  }
  ResponseBody.reserve(ResponseBody.size() + static_cast<std::size_t>(size));
  return Socket.RecvBufferStr(ResponseBody, static_cast<std::size_t>(size), Timeout);
}

bool THTTPIO::ReadChunked() {
  for (;;) {
    const std::string line = Socket.RecvString(Timeout);
    if (Socket.LastError() != 0) break;
    if (line.empty()) continue;
    std::int32_t size = 0;
    if (!ParseChunkSize(line, size)) {
      Socket.SetError(kSocketProtocolError, "Invalid chunk size: " + line.substr(0, 32));
      break;
    }
    if (size == 0) {
      // The trailer: its fields are not used.
      while (!Socket.RecvString(Timeout).empty()) {
      }
      break;
    }
    if (!ReadSized(size)) break;
  }
  return Socket.LastError() == 0;
}

}  // namespace varnel
