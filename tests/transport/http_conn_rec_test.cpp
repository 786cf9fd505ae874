/*
 * Checks how ParseURL splits a URL into the fields of a request record, and what it does to a
 * record used before. A table of URLs runs through one parameterized test that compares the
 * address fields; two plain tests cover the method's spelling and the reset of old values.
 */
#include "transport/http_conn_rec.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

// One row of the table: the two inputs, then the expected fields. Rows are filled by position, so
// a field added or moved here shifts the values of every row.
struct UrlCase {
  const char* url;
  const char* method;
  const char* protocol;
  const char* host;
  const char* port;
  const char* uri;
  const char* path;
  const char* query;
  const char* user;
  const char* password;
};

class ParseURLTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseURLTable, FillsAddressFields) {
  const UrlCase& c = GetParam();
  THTTPConnRec rec;
  ParseURL(rec, c.url, c.method);
  // The URL is kept exactly as given, capitals and blanks included, while the parts below are
  // normalized.
  EXPECT_EQ(rec.URL, c.url);
  EXPECT_EQ(rec.Protocol, c.protocol);
  EXPECT_EQ(rec.Host, c.host);
  // Without a port the scheme decides: 80 for http, 443 for https, 21 for ftp, and a URL without a
  // scheme counts as http. A given port stays text and is not checked for digits, so "abc" comes
  // back as "abc".
  EXPECT_EQ(rec.Port, c.port);
  // The URI keeps the query and the path does not: "/p/q?a=1&b=2" gives the path "/p/q" and the
  // query "a=1&b=2". With nothing after the host both are "/".
  EXPECT_EQ(rec.URI, c.uri);
  EXPECT_EQ(rec.Path, c.path);
  EXPECT_EQ(rec.Query, c.query);
  // An "@" marks a user only before the first slash of the path, so "h/mail@x" has none. The first
  // colon ends the user name: "u:Pa:ss" gives "u" and "Pa:ss".
  EXPECT_EQ(rec.User, c.user);
  EXPECT_EQ(rec.Password, c.password);
  EXPECT_EQ(rec.Version, "1.1");
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseURLTable,
    ::testing::Values(
        UrlCase{"https://IdentitySSO.Example.COM/api/login", " post ", "https",
                "identitysso.example.com", "443", "/api/login", "/api/login", "", "", ""},
        UrlCase{"example.com:81/a/b", "GET", "http", "example.com", "81", "/a/b", "/a/b", "", "",
                ""},
        UrlCase{"https://host: 8443 /x", "GET", "https", "host", "8443", "/x", "/x", "", "", ""},
        UrlCase{"http://h/p/q?a=1&b=2", "GET", "http", "h", "80", "/p/q?a=1&b=2", "/p/q", "a=1&b=2",
                "", ""},
        UrlCase{"https://h", "GET", "https", "h", "443", "/", "/", "", "", ""},
        UrlCase{"ftp://h/f", "GET", "ftp", "h", "21", "/f", "/f", "", "", ""},
        UrlCase{"HTTPS://u:Pa:ss@h/x", "GET", "https", "h", "443", "/x", "/x", "", "u", "Pa:ss"},
        UrlCase{"http://only@h/x", "GET", "http", "h", "80", "/x", "/x", "", "only", ""},
        UrlCase{"http://h/mail@x", "GET", "http", "h", "80", "/mail@x", "/mail@x", "", "", ""},
        UrlCase{"https://[::1]:8443/x", "GET", "https", "::1", "8443", "/x", "/x", "", "", ""},
        UrlCase{"https://[FE80::1]/x", "GET", "https", "fe80::1", "443", "/x", "/x", "", "", ""},
        UrlCase{"http://[::1/x", "GET", "http", "::1", "80", "/x", "/x", "", "", ""},
        UrlCase{"https:///x", "GET", "https", "127.0.0.1", "443", "/x", "/x", "", "", ""},
        // A host part of blanks or control characters is no host either.
        UrlCase{"http:// /path", "GET", "http", "127.0.0.1", "80", "/path", "/path", "", "", ""},
        UrlCase{"http://\t:8080/x", "GET", "http", "127.0.0.1", "8080", "/x", "/x", "", "", ""},
        UrlCase{"https://u:p@ \r/x", "GET", "https", "127.0.0.1", "443", "/x", "/x", "", "u", "p"},
        UrlCase{"http://[ ]:81/", "GET", "http", "127.0.0.1", "81", "/", "/", "", "", ""},
        UrlCase{"http://h:abc/", "GET", "http", "h", "abc", "/", "/", "", "", ""}));

TEST(ParseURL, MethodIsTrimmedAndUpperCased) {
  THTTPConnRec rec;
  ParseURL(rec, "https://h/x", " post\t");
  EXPECT_EQ(rec.Method, "POST");
}

// A record can be reused for another URL: the body, run options, query and user of the last
// request must not leak into the next, while headers and user agent set by the caller stay.
TEST(ParseURL, ResetsRunOptionsButKeepsHeadersAndUserAgent) {
  THTTPConnRec rec;
  rec.Body = "body";
  rec.ContentType = "text/plain";
  rec.KeepAlive = 360;
  rec.PartFrom = 1;
  rec.PartCount = 2;
  rec.FromRecord = 3;
  rec.StartDelay = 4;
  rec.Query = "old";
  rec.User = "old";
  rec.Headers = "Accept: x\r\n";
  rec.UserAgent = "agent";
  ParseURL(rec, "http://h/", "GET");
  EXPECT_EQ(rec.Body, "");
  EXPECT_EQ(rec.ContentType, "");
  EXPECT_EQ(rec.KeepAlive, 0);
  EXPECT_EQ(rec.PartFrom, 0);
  EXPECT_EQ(rec.PartCount, 0);
  EXPECT_EQ(rec.FromRecord, 0);
  EXPECT_EQ(rec.StartDelay, 0);
  EXPECT_EQ(rec.Query, "");
  EXPECT_EQ(rec.User, "");
  EXPECT_EQ(rec.Headers, "Accept: x\r\n");
  EXPECT_EQ(rec.UserAgent, "agent");
}

}  // namespace
}  // namespace varnel
