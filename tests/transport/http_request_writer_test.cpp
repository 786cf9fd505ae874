/*
 * Checks the text of request heads without any network: a URL is parsed into a record, the record
 * is adjusted, and the writer's output is compared with the exact expected bytes. The first tests
 * fix the order of the lines, the form of the Host line, the length of an empty body and the proxy
 * variants. The later ones cover refusal, where the writer returns false with a reason, because a
 * stray line break would let a value add header lines of its own. The helpers for single header
 * lines and Base64 are tested at the end.
 */
#include "transport/http_request_writer.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

// Leaves everything the URL does not provide at the record's defaults, so each test shows the
// fields that matter to it.
THTTPConnRec Request(const std::string& url, const std::string& method = "POST") {
  THTTPConnRec rec;
  ParseURL(rec, url, method);
  return rec;
}

// For heads that must be accepted: a refusal fails the test here and prints the writer's reason.
std::string Write(const THTTPConnRec& rec, std::int32_t length, bool use_proxy = false,
                  const THTTPProxyRec& proxy = {}) {
  std::string header;
  std::string error;
  EXPECT_TRUE(WriteRequestHeader(rec, use_proxy, proxy, length, header, error)) << error;
  return header;
}

TEST(WriteRequestHeader, ApiCallOfTheExchangeClient) {
  THTTPConnRec rec = Request("https://api.example.com/exchange/betting/json-rpc/v1");
  rec.KeepAlive = 360;
  rec.ContentType = "application/json";
  rec.Headers = "Accept: application/json\r\nX-Authentication: tok\r\nX-Application: key\r\n";
  // The length is passed in by the caller and no body is involved. The caller's own header lines
  // come directly after Host, ahead of those the writer adds.
  EXPECT_EQ(Write(rec, 17),
            "POST /exchange/betting/json-rpc/v1 HTTP/1.1\r\n"
            "Host: api.example.com\r\n"
            "Accept: application/json\r\n"
            "X-Authentication: tok\r\n"
            "X-Application: key\r\n"
            "Connection: keep-alive\r\n"
            "Keep-Alive: 360\r\n"
            "Content-Length: 17\r\n"
            "Content-Type: application/json\r\n"
            "\r\n");
}

struct HostCase {
  const char* url;
  const char* host_line;
};

class HostLine : public ::testing::TestWithParam<HostCase> {};

// The default port depends on the scheme: 443 is left out for https but written for http, and the
// reverse holds for 80.
TEST_P(HostLine, CarriesThePortOnlyWhenItIsNotTheSchemesOwn) {
  const std::string header = Write(Request(GetParam().url, "GET"), 0);
  // Host is the second line, so it begins just after the first line break. For "GET / HTTP/1.1"
  // that break is at 14 and the Host line starts at 16.
  const std::size_t start = header.find("\r\n") + 2;
  EXPECT_EQ(header.substr(start, header.find("\r\n", start) - start), GetParam().host_line);
}

// An IPv6 host gets its brackets back, since the colons of the address could not be told from the
// one before the port. For ftp the port is not written at all.
INSTANTIATE_TEST_SUITE_P(Ports, HostLine,
                         ::testing::Values(HostCase{"http://h/", "Host: h"},
                                           HostCase{"https://h/", "Host: h"},
                                           HostCase{"https://h:8443/", "Host: h:8443"},
                                           HostCase{"http://h:443/", "Host: h:443"},
                                           HostCase{"https://h:80/", "Host: h:80"},
                                           HostCase{"ftp://h:2121/", "Host: h"},
                                           HostCase{"https://[::1]/", "Host: [::1]"},
                                           HostCase{"http://[::1]:81/", "Host: [::1]:81"}));

struct NoBodyCase {
  const char* method;
  // Placed directly before the empty line that ends the head, so an empty string leaves no trace
  // in the expected text.
  const char* length_line;  // "" when none is sent
};

class NoBody : public ::testing::TestWithParam<NoBodyCase> {};

// A method that carries a body says so even when it is empty (front ends may answer 411 to a POST
// without a length, as the identity host's keepAlive and logout are); no Content-Type goes with
// it, whatever the request holds.
TEST_P(NoBody, SendsALengthOfZeroOnlyForMethodsThatCarryABody) {
  THTTPConnRec rec = Request("http://h/x", GetParam().method);
  // Set for every method to show that it is dropped when there is no body to describe.
  rec.ContentType = "application/json";
  // KeepAlive is not set here, which is why the expected head says "Connection: close".
  EXPECT_EQ(Write(rec, 0), std::string(GetParam().method) +
                               " /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
                               GetParam().length_line + "\r\n");
}

// The methods fall into two groups: POST, PUT and PATCH announce a length of zero, while the other
// four send no length line.
INSTANTIATE_TEST_SUITE_P(Methods, NoBody,
                         ::testing::Values(NoBodyCase{"POST", "Content-Length: 0\r\n"},
                                           NoBodyCase{"PUT", "Content-Length: 0\r\n"},
                                           NoBodyCase{"PATCH", "Content-Length: 0\r\n"},
                                           NoBodyCase{"GET", ""}, NoBodyCase{"HEAD", ""},
                                           NoBodyCase{"DELETE", ""}, NoBodyCase{"OPTIONS", ""}),
                         [](const ::testing::TestParamInfo<NoBodyCase>& info) {
                           return std::string(info.param.method);
                         });

TEST(WriteRequestHeader, CredentialsUserAgentAndVersion) {
  THTTPConnRec rec = Request("http://user:pa%3Ass@h/x", "GET");
  rec.UserAgent = "varnel";
  rec.KeepAlive = 5;
  EXPECT_EQ(Write(rec, 0),
            "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYSUzQXNz\r\n"
            "Connection: keep-alive\r\nKeep-Alive: 5\r\nUser-Agent: varnel\r\n\r\n");
  rec.Version = "0.9";
  rec.URI = "/*";
  EXPECT_EQ(Write(rec, 0).substr(0, 7), "GET *\r\n");
}

// A proxy needs the absolute target to know where to connect, here with the port spelled out. The
// keep-alive wish goes into Proxy-Connection, and the proxy's credentials get a line of their own.
TEST(WriteRequestHeader, ThroughAProxy) {
  THTTPConnRec rec = Request("http://h/x?q=1", "GET");
  rec.KeepAlive = 10;
  THTTPProxyRec proxy{"proxy", "3128", "pu", "pp"};
  EXPECT_EQ(Write(rec, 0, true, proxy),
            "GET http://h:80/x?q=1 HTTP/1.1\r\nHost: h\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n"
            "Proxy-Connection: keep-alive\r\nKeep-Alive: 10\r\n\r\n");
}

struct InjectionCase {
  const char* name;
  // Makes one change to an otherwise well-formed record. A plain function pointer is enough
  // because the lambdas capture nothing.
  void (*spoil)(THTTPConnRec&);
};

class RefusesLineBreaks : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(RefusesLineBreaks, InAnyPlaceThatWouldStartALineOfItsOwn) {
  THTTPConnRec rec = Request("https://h/x");
  rec.Headers = "X-Application: key\r\n";
  GetParam().spoil(rec);
  std::string header = "untouched";
  std::string error;
  // Refusal concerns the request as a whole: the writer must not repair the value or leave out the
  // line, and it has to give a reason.
  EXPECT_FALSE(WriteRequestHeader(rec, false, {}, 4, header, error));
  EXPECT_FALSE(error.empty());
}

// Covers the single fields as well as the block of ready-made header lines. In that block an empty
// line would end the head early and turn the rest into a second request, and a line without its
// terminator would run into the next one.
INSTANTIATE_TEST_SUITE_P(
    Places, RefusesLineBreaks,
    ::testing::Values(
        InjectionCase{"method", [](THTTPConnRec& r) { r.Method = "POST\r\nX: y"; }},
        InjectionCase{"target", [](THTTPConnRec& r) { r.URI = "/x\nX: y"; }},
        InjectionCase{"host", [](THTTPConnRec& r) { r.Host = "h\r"; }},
        InjectionCase{"content_type", [](THTTPConnRec& r) { r.ContentType = "a/b\r\nX: y"; }},
        InjectionCase{"user_agent", [](THTTPConnRec& r) { r.UserAgent = "a\nb"; }},
        InjectionCase{"bare_lf_in_value",
                      [](THTTPConnRec& r) { r.Headers = "X-Authentication: a\nb\r\n"; }},
        InjectionCase{"bare_cr_in_value",
                      [](THTTPConnRec& r) { r.Headers = "X-Authentication: a\rb\r\n"; }},
        InjectionCase{"empty_line_ends_head_early",
                      [](THTTPConnRec& r) { r.Headers = "X-A: a\r\n\r\nGET / HTTP/1.1\r\n"; }},
        InjectionCase{"unterminated_line", [](THTTPConnRec& r) { r.Headers = "X-A: a"; }},
        InjectionCase{"line_without_colon", [](THTTPConnRec& r) { r.Headers = "garbage\r\n"; }}),
    [](const ::testing::TestParamInfo<InjectionCase>& info) { return info.param.name; });

TEST(WriteRequestHeader, RefusesARequestWithoutAHost) {
  // Blanks alone count as a missing host, so the test covers a space and a tab beside the empty
  // string.
  for (const char* host : {"", " ", "\t"}) {
    THTTPConnRec rec = Request("https://h/x");
    rec.Host = host;
    std::string header = "untouched";
    std::string error;
    EXPECT_FALSE(WriteRequestHeader(rec, false, {}, 0, header, error));
    EXPECT_EQ(error, "no host");
  }
}

// Checks name and value before appending, so a refused line leaves the block exactly as it was.
TEST(AppendHeaderLine, RefusesATokenThatWouldAddALine) {
  std::string headers = "Accept: application/json\r\n";
  EXPECT_TRUE(AppendHeaderLine(headers, "X-Authentication", "token"));
  EXPECT_FALSE(AppendHeaderLine(headers, "X-Application", "key\r\nX-Evil: 1"));
  EXPECT_FALSE(AppendHeaderLine(headers, "X-Bad\n", "v"));
  // Contains the one accepted line and no part of the two refused ones.
  EXPECT_EQ(headers, "Accept: application/json\r\nX-Authentication: token\r\n");
}

// One, two and three input bytes cover each padding length: two equals signs, one and none.
TEST(Base64Encode, StandardAlphabetWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // The bytes 0xfb 0xff split into the six-bit values 62, 63 and 60, which reach the last two
  // symbols of the alphabet. They also show that bytes above 0x7f are not treated as negative.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace varnel
