/*
 * Checks how HTTP responses are read, first through the parsing helpers on their own and then
 * through whole exchanges run by THTTPIO against a loopback server. The helper tests pass in text
 * and compare the parsed values. The exchange tests take raw response bytes from tables, let a
 * server handler send them once it has read the request, and then compare the client's result
 * fields and the state of its socket. A handler that holds its connection waits for the client to
 * close it, so each test declares its server before the client, which is then destroyed first.
 */
#include "transport/http_response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/test_ca.h"
#include "transport/http_io.h"

namespace varnel {
namespace {

using testing::LoopbackServer;
using testing::ServerConnection;
using namespace std::chrono_literals;

TEST(SplitStatusLine, CodeAndReason) {
  EXPECT_EQ(SplitStatusLine("HTTP/1.1 200 OK").code, 200);
  EXPECT_EQ(SplitStatusLine("HTTP/1.1 200 OK").reason, "OK");
  // Runs of spaces around the code and at the end of the line are dropped, while the two spaces
  // inside the reason stay as they came.
  EXPECT_EQ(SplitStatusLine("HTTP/1.1  503   Service  Unavailable ").reason,
            "Service  Unavailable");
  EXPECT_EQ(SplitStatusLine("HTTP/1.1 404").code, 404);
  EXPECT_EQ(SplitStatusLine("HTTP/1.1 404").reason, "");
  // A code that is not a number and a line without any code both give 0 instead of an error, so 0
  // is the caller's sign that no status was read.
  EXPECT_EQ(SplitStatusLine("HTTP/1.1 abc Bad").code, 0);
  EXPECT_EQ(SplitStatusLine("HTTP/1.1").code, 0);
}

TEST(ParseInt32, DecimalWithinRange) {
  // Starts at a value that no check expects, so the first parse must really write its 0 for the
  // next line to pass.
  std::int32_t value = 7;
  EXPECT_TRUE(ParseInt32("0", value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(ParseInt32("2147483647", value));
  EXPECT_EQ(value, 2147483647);
  EXPECT_TRUE(ParseInt32("-5", value));
  EXPECT_EQ(value, -5);
  // The range is not symmetric: 2147483648 is accepted with a minus sign here and refused without
  // one in the list below.
  EXPECT_TRUE(ParseInt32("-2147483648", value));
  // The whole text has to be the number: nothing may stand before or after it, and a sign alone is
  // no number. The last entry is too large even for 64 bits, so a parser that let its running
  // value wrap round could not pass by chance.
  for (const char* bad : {"", "-", "2147483648", "12a", "0x10", " 1", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInt32(bad, value)) << bad;
  }
}

TEST(ParseChunkSize, HexWithExtensionsAndBounds) {
  std::int32_t size = -1;
  // Digits are read in base 16: 1 * 16 + 10 = 26.
  EXPECT_TRUE(ParseChunkSize("1a", size));
  EXPECT_EQ(size, 26);
  EXPECT_TRUE(ParseChunkSize("5;name=value", size));
  EXPECT_EQ(size, 5);
  // The size ends at the semicolon, and a space in front of that is accepted too. What follows is
  // ignored, whatever its form.
  EXPECT_TRUE(ParseChunkSize("A ; ext", size));
  EXPECT_EQ(size, 10);
  EXPECT_TRUE(ParseChunkSize("0", size));
  EXPECT_EQ(size, 0);
  // This is 2147483647, the largest size that fits the 32-bit result. The next one, 80000000, is
  // in the list of refused texts.
  EXPECT_TRUE(ParseChunkSize("7fffffff", size));
  // A size needs at least one digit, so an extension alone is refused. Neither a sign nor a 0x
  // prefix is part of the syntax.
  for (const char* bad : {"", "zz", "-1", "80000000", "FFFFFFFFFFFFFFFFFFFF", ";ext", "0x5"}) {
    EXPECT_FALSE(ParseChunkSize(bad, size)) << bad;
  }
}

struct LengthCase {
  // One entry for each Content-Length field, in the order of arrival. One entry may itself hold a
  // list separated by commas.
  std::vector<const char*> fields;
  TContentLength::State state;
  // The first value given, or -1 if that one could not be read. A later conflict does not change
  // it: 5 followed by 7 leaves 5.
  std::int32_t value;
};

TEST(ContentLength, OneDecimalValueHoweverOftenItIsGiven) {
  using State = TContentLength::State;
  // Values are compared as numbers, so 5 and 05 agree. A single unreadable value is only
  // unreadable, but a second value beside it makes a conflict, even if both have the same text.
  // The list "5," counts as two values, 5 and an empty one, and so conflicts. A negative number is
  // still a value at this level; the exchange refuses it later, as the negative_length case below
  // shows.
  const LengthCase cases[] = {
      {{}, State::kAbsent, -1},
      {{"5"}, State::kValue, 5},
      {{"5", "5"}, State::kValue, 5},
      {{" 5 , 5 ", "5"}, State::kValue, 5},
      {{"-3"}, State::kValue, -3},
      {{"many"}, State::kUnreadable, -1},
      {{""}, State::kUnreadable, -1},
      {{"5", "7"}, State::kConflicting, 5},
      {{"5, 7"}, State::kConflicting, 5},
      {{"5", "x"}, State::kConflicting, 5},
      {{"x", "5"}, State::kConflicting, -1},
      {{"many", "many"}, State::kConflicting, -1},
      {{"5,"}, State::kConflicting, 5},
      {{"5", "05"}, State::kValue, 5},
  };
  for (const LengthCase& c : cases) {
    TContentLength length;
    // Gathers the fields in brackets for the failure message, since the loop itself would not tell
    // which row failed.
    std::string given;
    for (const char* field : c.fields) {
      length.Add(field);
      given += std::string("[") + field + "]";
    }
    EXPECT_EQ(length.state(), c.state) << given;
    EXPECT_EQ(length.value(), c.value) << given;
  }
}

// One response as the server writes it, and what the exchange must make of it.
struct CannedCase {
  const char* name;
  // Sent as it stands, with no header added, so each row controls the framing completely.
  std::string response;
  // True where only the end of the connection can end the body. Otherwise the server keeps the
  // connection open, and the client has to find the end from the framing alone.
  bool server_closes;
  const char* method;
  // What Execute returns. A 404 or 503 gives false although the response was read in full and its
  // body is kept.
  bool success;
  int code;
  std::string body;
  // Expected in lower case and without parameters: "Application/JSON; charset=utf-8" becomes
  // "application/json".
  const char* content_type;
  THTTPIOErrorLevel level;
  std::string message;
  // Whether the client's socket is still open after the exchange. That needs a body whose end is
  // known without a close, and no "close" among the tokens of the Connection field.
  bool stays_open;
};

// Each row runs twice, with the response sent in one piece and byte by byte. In the second run a
// CR and its LF, or the digits of one size, can reach the reader in separate receives, so it must
// keep its state between them.
class CannedResponse
    : public ::testing::TestWithParam<std::tuple<CannedCase, bool /* bytewise */>> {};

TEST_P(CannedResponse, IsReadAsItsFramingSays) {
  const auto& [c, bytewise] = GetParam();
  // The names from the structured binding are captured through initializers because C++17 does not
  // let a lambda capture them directly. The row is held by reference and belongs to the test
  // parameter, which outlives the server.
  LoopbackServer server([&c = c, bytewise = bytewise](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    bytewise ? connection.SendBytewise(c.response) : connection.Send(c.response);
    if (c.server_closes) {
      connection.Close();
    } else {
      // Keeps the connection open so that a client reading past the end of the body would stall
      // here instead of being rescued by a close.
      connection.WaitForPeerClose(30s);
    }
  });
  THTTPConnRec request;
  ParseURL(request, server.Url("/x"), c.method);
  // Asks for a connection that is kept, so that a socket closed afterwards is the effect of the
  // response and not of the request.
  request.KeepAlive = 60;
  THTTPIO io(nullptr);
  // Returns when the exchange is over, so the result fields can be read straight after it.
  EXPECT_EQ(io.Execute(request), c.success);
  EXPECT_EQ(io.ResultCode, c.code);
  EXPECT_EQ(io.ResponseBody, c.body);
  EXPECT_EQ(io.ResponseContentType, c.content_type);
  EXPECT_EQ(io.ErrorLevel, c.level) << io.ErrorMessage;
  EXPECT_EQ(io.ErrorMessage, c.message);
  EXPECT_EQ(io.Socket.IsOpen(), c.stays_open);
}

// In chunked_beats_length the chunk of 5 bytes counts and the length of 3 is ignored. The HEAD,
// 204 and 304 rows announce a body that is never sent, so a reader that believed the header would
// wait in vain. Interim 1xx responses are skipped with their headers, and the final response alone
// gives the result. In a reason each control or invalid byte becomes one question mark while valid
// UTF-8 stays. A reason of 300 characters is cut to 117 plus three dots, 120 in all.
const CannedCase kCanned[] = {
    {"length",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: Application/JSON; charset=utf-8\r\n"
     "\r\nhello",
     false, "POST", true, 200, "hello", "application/json", elNone, "", true},
    {"chunked_extensions_trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6 ; a=b\r\n "
     "world\r\n0\r\nTrailer-Field: x\r\n\r\n",
     false, "POST", true, 200, "hello world", "", elNone, "", true},
    {"chunked_beats_length",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0"
     "\r\n\r\n",
     false, "POST", true, 200, "hello", "", elNone, "", true},
    {"read_to_close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true,
     "GET", true, 200, "until the end", "text/plain", elNone, "", false},
    {"length_not_a_number_reads_to_close",
     "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nall of it", true, "GET", true, 200,
     "all of it", "", elNone, "", false},
    {"head_has_no_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, "HEAD", true, 200,
     "", "", elNone, "", true},
    {"no_content", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, "POST", true,
     204, "", "", elNone, "", true},
    {"not_modified", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
     "GET", true, 304, "", "", elNone, "", true},
    {"empty_length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "POST", true, 200, "",
     "", elNone, "", true},
    {"continue_then_final",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "POST",
     true, 200, "ok", "", elNone, "", true},
    {"early_hints_with_headers",
     "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n"
     "Content-Length: 2\r\n\r\nok",
     false, "POST", true, 200, "ok", "", elNone, "", true},
    // A bare LF ends its line alone, so data that starts with a CR keeps it.
    {"chunk_starting_with_cr_after_bare_lf",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\n\rok\r\n0\r\n\r\n", false, "GET",
     true, 200, "\rok", "", elNone, "", true},
    {"body_starting_with_cr_after_bare_lf", "HTTP/1.1 200 OK\nContent-Length: 3\n\n\rok\r\n", false,
     "GET", true, 200, "\rok", "", elNone, "", true},
    {"lower_case_version", "http/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", false, "GET", true,
     200, "ok", "", elNone, "", true},
    {"blank_lines_before_status", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
     "GET", true, 200, "ok", "", elNone, "", true},
    {"not_found_without_reason", "HTTP/1.1 404\r\nContent-Length: 4\r\n\r\nnope", false, "GET",
     false, 404, "nope", "", elHTTP, "HTTP: ", true},
    {"server_error_with_reason", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
     false, "GET", false, 503, "", "", elHTTP, "HTTP: Service Unavailable", true},
    // The reason is the other side's text: it reaches the error line cleaned and cut short.
    {"reason_with_control_bytes_and_invalid_utf8",
     "HTTP/1.1 503 Service\x1b[2J \xc3\xa9\xff Unavailable\x7f\r\nContent-Length: 0\r\n\r\n", false,
     "GET", false, 503, "", "", elHTTP, "HTTP: Service?[2J \xc3\xa9? Unavailable?", true},
    {"long_reason", "HTTP/1.1 503 " + std::string(300, 'r') + "\r\nContent-Length: 0\r\n\r\n",
     false, "GET", false, 503, "", "", elHTTP, "HTTP: " + std::string(117, 'r') + "...", true},
    {"connection_close_among_tokens",
     "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, CLOSE\r\nContent-Length: 2\r\n\r\nok", false,
     "GET", true, 200, "ok", "", elNone, "", false},
    {"no_status_line", "garbage\r\n\r\nrest", true, "GET", false, 0, "garbage\r\nrest", "", elHTTP,
     "HTTP: Response without status line", false},
    {"repeated_identical_length",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", false, "GET", true,
     200, "hello", "", elNone, "", true},
    {"identical_length_list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", false, "GET",
     true, 200, "hello", "", elNone, "", true},
    // Fields are known by their whole names, not by how they begin.
    {"length_range_is_no_length", "HTTP/1.1 200 OK\r\nContent-Length-Range: 2\r\n\r\nuntil the end",
     true, "GET", true, 200, "until the end", "", elNone, "", false},
    {"connection_info_is_no_connection_field",
     "HTTP/1.1 200 OK\r\nConnection-Info: close\r\nContent-Length: 2\r\n\r\nok", false, "GET", true,
     200, "ok", "", elNone, "", true},
    {"content_type_extra_is_no_content_type",
     "HTTP/1.1 200 OK\r\nContent-Type-Options: nosniff\r\nContent-Length: 2\r\n\r\nok", false,
     "GET", true, 200, "ok", "", elNone, "", true},
    {"transfer_encoding_extra_is_no_chunking",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding-Hint: chunked\r\nContent-Length: 2\r\n\r\nok", false,
     "GET", true, 200, "ok", "", elNone, "", true},
};

// Combine pairs each row with false and true, which select sending in one piece and byte by byte.
INSTANTIATE_TEST_SUITE_P(Table, CannedResponse,
                         ::testing::Combine(::testing::ValuesIn(kCanned), ::testing::Bool()),
                         [](const auto& info) {
                           // The row's name becomes part of the test name, for example
                           // length_whole and length_bytewise. The test library accepts only
                           // letters, digits and underscores there, and no name twice.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_bytewise" : "_whole");
                         });

// A response that breaks off or lies about its framing: the exchange fails at the network level
// and drops the connection, so nothing left of it can pass for the next response.
struct FaultCase {
  const char* name;
  std::string response;
  // How the server finishes after sending. kHold leaves the closing to the client, which proves
  // that the client gives up by itself. kCloseWithoutNotify matters for TLS, where an end without
  // close_notify cannot be told from a cut.
  enum class End { kClose, kCloseWithoutNotify, kReset, kHold } end;
  bool tls;
  // Only the start of the message is compared, so a row can leave the text after the error number
  // open, as in "Socket: 104,".
  const char* message_start;
};

class FaultyResponse : public ::testing::TestWithParam<FaultCase> {
 protected:
  // Runs once before the first test of the suite, so that the client accepts the loopback server's
  // certificate in the TLS row.
  static void SetUpTestSuite() { testing::TrustTestCA(); }
};

TEST_P(FaultyResponse, FailsAndLeavesTheConnectionClosed) {
  const FaultCase& c = GetParam();
  // Carries the handler's finding back to the test. It is declared before the server and therefore
  // destroyed after it.
  std::promise<bool> client_closed;
  auto handler = [&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Send(c.response);
    switch (c.end) {
      case FaultCase::End::kClose:
        connection.Close();
        break;
      case FaultCase::End::kCloseWithoutNotify:
        connection.CloseWithoutNotify();
        break;
      case FaultCase::End::kReset:
        // Lets the client take in the bytes already sent. A reset can discard data that the
        // receiver has not read yet, and the fault would then no longer fall in the body.
        std::this_thread::sleep_for(50ms);
        connection.Reset();
        break;
      case FaultCase::End::kHold:
        // True if the client closed within 30 seconds. The return is needed because setting a
        // promise a second time throws.
        client_closed.set_value(connection.WaitForPeerClose(30s));
        return;
    }
    // The server ended the connection itself in these cases, so there is no closing by the client
    // to wait for.
    client_closed.set_value(true);
  };
  const auto& ca = testing::TestCA::Instance();
  std::unique_ptr<LoopbackServer> server =
      c.tls ? std::make_unique<LoopbackServer>(handler, ca.localhost.cert, ca.localhost.key)
            : std::make_unique<LoopbackServer>(handler);
  THTTPConnRec request;
  ParseURL(request, server->Url("/x"), "GET");
  request.KeepAlive = 60;
  THTTPIO io(nullptr);
  // The time_out row depends on this running out before the server's hold of 30 seconds ends.
  // Otherwise the client would see the connection go and report another error.
  io.Timeout = 3000;
  EXPECT_FALSE(io.Execute(request));
  EXPECT_EQ(io.ErrorLevel, elNetwork);
  // Searching backwards from position 0 can only match at the very start, so this asks whether the
  // message begins with the expected text.
  EXPECT_EQ(io.ErrorMessage.rfind(c.message_start, 0), 0u) << io.ErrorMessage;
  EXPECT_FALSE(io.Socket.IsOpen());
  EXPECT_FALSE(io.IsConnected());
  EXPECT_TRUE(client_closed.get_future().get());
}

// The error numbers group the rows: 71 for framing that makes no sense, 104 for a connection that
// ends too early, 110 for a time-out and 90 for a body over the limit. The two limit rows announce
// 67108865 bytes, once in decimal and once as hexadecimal 4000001, which is 64 MiB plus one. They
// send a single byte, so the announced size alone has to cause the failure. The overflow row's
// 1000000000 is hexadecimal too and does not fit 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, FaultyResponse,
    ::testing::Values(
        FaultCase{"chunk_size_not_hex",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                  FaultCase::End::kHold, false, "Socket: 71,Invalid chunk size"},
        // The line is the other side's text: it reaches the error line cleaned and cut short.
        FaultCase{"chunk_size_line_with_control_bytes",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nz\x1b[2J\xff\x01;x\r\nhello",
                  FaultCase::End::kHold, false, "Socket: 71,Invalid chunk size: z?[2J??;x"},
        FaultCase{"chunk_size_overflows",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000\r\nx",
                  FaultCase::End::kHold, false, "Socket: 71,Invalid chunk size"},
        FaultCase{"negative_length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello",
                  FaultCase::End::kHold, false, "Socket: 71,Negative Content-Length"},
        FaultCase{"second_length_differs",
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
                  FaultCase::End::kHold, false, "Socket: 71,Conflicting Content-Length"},
        FaultCase{"second_length_not_a_number",
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\nhello",
                  FaultCase::End::kHold, false, "Socket: 71,Conflicting Content-Length"},
        FaultCase{"length_list_differs", "HTTP/1.1 200 OK\r\nContent-Length: 5, 7\r\n\r\nhello",
                  FaultCase::End::kHold, false, "Socket: 71,Conflicting Content-Length"},
        FaultCase{"body_shorter_than_length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
                  FaultCase::End::kClose, false, "Socket: 104,"},
        FaultCase{"chunk_cut_short",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                  FaultCase::End::kClose, false, "Socket: 104,"},
        FaultCase{"headers_stop_half_way", "HTTP/1.1 200 OK\r\nContent-Le", FaultCase::End::kClose,
                  false, "Socket: 104,"},
        FaultCase{"reset_in_body_read_to_close", "HTTP/1.1 200 OK\r\n\r\npartial",
                  FaultCase::End::kReset, false, "Socket: 104,"},
        FaultCase{"tls_end_without_close_notify_in_body_read_to_close",
                  "HTTP/1.1 200 OK\r\n\r\npartial", FaultCase::End::kCloseWithoutNotify, true,
                  "Socket: 104,Connection closed without TLS close_notify"},
        FaultCase{"time_out", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
                  FaultCase::End::kHold, false, "Socket: 110,Connection timed out"},
        FaultCase{"body_over_the_limit", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nx",
                  FaultCase::End::kHold, false, "Socket: 90,Response body larger than"},
        FaultCase{"chunk_over_the_limit",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nx",
                  FaultCase::End::kHold, false, "Socket: 90,Response body larger than"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A response head of exactly `bytes` bytes (status line and empty line included) that frames the
// body "ok" by its length; filler lines of up to 1000 bytes make up the size.
std::string HeadOfSize(std::size_t bytes) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  const std::size_t fixed = head.size() + 2;
  // The subtraction is unsigned, so the requested size must not be below the fixed part. For the
  // limit of 1048576 bytes, 1048538 are left, which makes 1048 full lines and one of 538.
  for (std::size_t left = bytes - fixed; left > 0;) {
    // "X:" and CR LF around a filler of at least one byte, so a line needs at least 5 bytes; the
    // one before the last takes less when only 1 to 4 bytes would be left for the last.
    std::size_t line = std::min<std::size_t>(left, 1000);
    // With 1003 bytes left, a line of 1000 would leave 3. Shortened to 995 it leaves 8, enough for
    // a field with a filler of 4.
    if (left - line > 0 && left - line < 5) line -= 5;
    head += "X:" + std::string(line - 4, 'f') + "\r\n";
    left -= line;
  }
  head += "\r\n";
  // The body is added after the count, because the limit concerns the head alone.
  return head + "ok";
}

// The field name, colon and space take 7 bytes, so the line has exactly the requested size without
// its CR LF. The line limit is counted the same way. The size must be at least 7.
std::string WithHeaderLineOf(std::size_t bytes) {
  return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(bytes - 7, 'b') +
         "\r\nContent-Length: 2\r\n\r\nok";
}

std::string AfterInterimResponses(int count) {
  std::string response;
  // Each interim response takes 36 bytes, so even 17 of them stay far below the limit for the
  // head, and only their number can be refused.
  for (int i = 0; i < count; ++i) response += "HTTP/1.1 100 Continue\r\nX-Hint: a\r\n\r\n";
  return response + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
}

std::string WithTrailerLines(int count) {
  std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  // Only these lines count towards the trailer limit. The empty line that ends the trailer does
  // not, since exactly 64 fields still pass.
  for (int i = 0; i < count; ++i) response += "T-" + std::to_string(i) + ": x\r\n";
  return response + "\r\n";
}

// Each bound of a response head, met exactly and passed by one: the first is read as usual, the
// second fails at the network level (90) and drops the connection.
struct BoundCase {
  const char* name;
  std::string response;
  const char* message;  // empty when the response is within its bounds
};

class HeadBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(HeadBound, IsKeptToTheByte) {
  const BoundCase& c = GetParam();
  LoopbackServer server([&](ServerConnection& connection) {
    if (!connection.ReadRequest()) return;
    connection.Send(c.response);
    connection.WaitForPeerClose(30s);
  });
  THTTPConnRec request;
  ParseURL(request, server.Url("/x"), "GET");
  request.KeepAlive = 60;
  THTTPIO io(nullptr);
  // A time-out is a network error as well, so it has to be long enough for responses of more than
  // a megabyte to arrive first.
  io.Timeout = 20000;
  // This one flag settles the expected result, error level, body and socket state, so a row needs
  // nothing but its message.
  const bool within = std::string(c.message).empty();
  EXPECT_EQ(io.Execute(request), within) << io.ErrorMessage;
  EXPECT_EQ(io.ErrorMessage, c.message);
  EXPECT_EQ(io.ErrorLevel, within ? elNone : elNetwork);
  if (within) {
    EXPECT_EQ(io.ResponseBody, "ok");
  }
  EXPECT_EQ(io.Socket.IsOpen(), within);
}

// The line without an end sends 524288 bytes, half the head limit, so the line limit must stop it
// while no line end has come. The blank lines are single LF bytes: they are skipped before a
// status line but still count towards the head. The chunk size line is 2 + 65536 bytes long, which
// shows that the line limit holds beyond the head too.
INSTANTIATE_TEST_SUITE_P(
    Bounds, HeadBound,
    ::testing::Values(
        BoundCase{"line_at_the_limit", WithHeaderLineOf(kMaxResponseLineBytes), ""},
        BoundCase{"line_over_the_limit", WithHeaderLineOf(kMaxResponseLineBytes + 1),
                  "Socket: 90,Line longer than 65536 bytes"},
        BoundCase{"status_line_over_the_limit",
                  "HTTP/1.1 200 " + std::string(kMaxResponseLineBytes, 'r') + "\r\n\r\n",
                  "Socket: 90,Line longer than 65536 bytes"},
        BoundCase{"line_without_end_over_the_limit",
                  "HTTP/1.1 200 OK\r\nX-Big: " + std::string(8 * kMaxResponseLineBytes, 'b'),
                  "Socket: 90,Line longer than 65536 bytes"},
        BoundCase{"head_at_the_limit", HeadOfSize(kMaxResponseHeadBytes), ""},
        BoundCase{"head_over_the_limit", HeadOfSize(kMaxResponseHeadBytes + 1),
                  "Socket: 90,Response head larger than 1048576 bytes"},
        BoundCase{"blank_lines_before_the_status_line_over_the_limit",
                  std::string(kMaxResponseHeadBytes + 1, '\n') + "HTTP/1.1 200 OK\r\n\r\n",
                  "Socket: 90,Response head larger than 1048576 bytes"},
        BoundCase{"interim_responses_at_the_limit", AfterInterimResponses(kMaxInterimResponses),
                  ""},
        BoundCase{"interim_responses_over_the_limit",
                  AfterInterimResponses(kMaxInterimResponses + 1),
                  "Socket: 90,More than 16 interim responses"},
        BoundCase{"trailer_at_the_limit", WithTrailerLines(kMaxTrailerLines), ""},
        BoundCase{"trailer_over_the_limit", WithTrailerLines(kMaxTrailerLines + 1),
                  "Socket: 90,Trailer longer than 64 lines"},
        BoundCase{"chunk_size_line_over_the_limit",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" +
                      std::string(kMaxResponseLineBytes, 'e') + "\r\nok\r\n0\r\n\r\n",
                  "Socket: 90,Line longer than 65536 bytes"}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varnel
