#include "transport/http_dump.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(MaskSecretsForDump, HidesTokenKeyAndPassword) {
  const std::string request =
      "POST /api/login HTTP/1.1\r\nHost: h\r\nx-authentication: secret-token\r\n"
      "X-Application: app-key\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
      "username=bob&password=p%40ss&x=1";
  const std::string masked = MaskSecretsForDump(request);
  EXPECT_EQ(masked.find("secret-token"), std::string::npos);
  EXPECT_EQ(masked.find("app-key"), std::string::npos);
  EXPECT_EQ(masked.find("p%40ss"), std::string::npos);
  EXPECT_NE(masked.find("x-authentication: ***\r\n"), std::string::npos);
  EXPECT_NE(masked.find("X-Application: ***\r\n"), std::string::npos);
  EXPECT_NE(masked.find("username=bob&password=***&x=1"), std::string::npos);
}

TEST(MaskSecretsForDump, LeavesOtherTrafficAlone) {
  const std::string response = "HTTP/1.1 200 OK\r\nX-Applications-Count: 2\r\n\r\n{\"a\":1}";
  EXPECT_EQ(MaskSecretsForDump(response), response);
  EXPECT_EQ(MaskSecretsForDump("mypassword=1"), "mypassword=1");
}

// The identity service answers with the session token and names the application key as the
// "product"; both are hidden in any JSON the dump shows, other members stay.
TEST(MaskSecretsForDump, HidesTheIdentityRepliesTokenAndProduct) {
  const struct {
    const char* traffic;
    const char* masked;
  } cases[] = {
      {R"({"token":"s3cr\"et","product":"app-key","status":"SUCCESS","error":""})",
       R"({"token":"***","product":"***","status":"SUCCESS","error":""})"},
      {R"({ "token" : "abc", "tokens" : "x" })", R"({ "token" : "***", "tokens" : "x" })"},
      {R"({"token": 5, "product":"cut)", R"({"token": 5, "product":"***)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsForDump(c.traffic), c.masked) << c.traffic;
}

TEST(MaskSecretsForDump, SecretAtTheVeryEnd) {
  EXPECT_EQ(MaskSecretsForDump("password=abc"), "password=***");
  EXPECT_EQ(MaskSecretsForDump("X-Authentication:tok"), "X-Authentication:***");
}

TEST(MaskSecretsForDump, HidesAuthorizationCredentials) {
  const struct {
    const char* traffic;
    const char* masked;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic Ym9iOmh1bnRlcjI=\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: ***\r\nHost: h\r\n\r\n"},
      {"authorization:Bearer abc.def\r\n", "authorization:***\r\n"},
      {"Proxy-Authorization: Basic cDpx\r\n", "Proxy-Authorization: ***\r\n"},
      // Only a header line's own name counts.
      {"Via: Authorization: shown\r\n", "Via: Authorization: shown\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsForDump(c.traffic), c.masked) << c.traffic;
}

// Each piece of a secret becomes "***"; two pieces of one secret read as one mask.
std::string JoinedMasks(std::string text) {
  for (std::size_t at; (at = text.find("******")) != std::string::npos;) text.erase(at, 3);
  return text;
}

// The socket hands the dump whatever each read returned, so a secret or its name may be split
// anywhere between two reads; masked piece by piece, the traffic reads as if masked whole.
TEST(THTTPDumpMasker, SecretsSplitAtEveryPositionOverTwoReads) {
  const struct {
    const char* name;
    std::string traffic;
    std::string masked;
  } cases[] = {
      {"request head",
       "POST /api/login HTTP/1.1\r\nX-Authentication: session-token\r\n"
       "x-application:app-key\r\nAuthorization: Basic Ym9iOmh1bnRlcjI=\r\n\r\n",
       "POST /api/login HTTP/1.1\r\nX-Authentication: ***\r\n"
       "x-application:***\r\nAuthorization: ***\r\n\r\n"},
      {"login form", "username=bob&password=hunter2&x=1", "username=bob&password=***&x=1"},
      {"identity reply",
       R"({"token" : "s3cr\"et-token","product":"app-key","status":"SUCCESS","error":""})",
       R"({"token" : "***","product":"***","status":"SUCCESS","error":""})"},
      {"names that are no secrets",
       "HTTP/1.1 200 OK\r\nVia: x-application: shown\r\nX-Applications: 2\r\n\r\n"
       R"({"tokens":"shown","error":"token"})",
       "HTTP/1.1 200 OK\r\nVia: x-application: shown\r\nX-Applications: 2\r\n\r\n"
       R"({"tokens":"shown","error":"token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(MaskSecretsForDump(c.traffic), c.masked);
    for (std::size_t split = 0; split <= c.traffic.size(); ++split) {
      THTTPDumpMasker masker;
      std::string shown = masker.Mask(std::string_view(c.traffic).substr(0, split));
      shown += masker.Mask(std::string_view(c.traffic).substr(split));
      EXPECT_EQ(JoinedMasks(shown), c.masked) << "split at " << split;
    }
  }
}

// Byte by byte, the worst a socket can do, with the secret's own text looked for in what is shown.
TEST(THTTPDumpMasker, SecretsReadOneByteAtATime) {
  const std::string traffic =
      "GET / HTTP/1.1\r\nAuthorization: Basic Ym9iOmh1bnRlcjI=\r\nX-Authentication: tok-1\r\n\r\n"
      R"({"token":"tok-2"})";
  THTTPDumpMasker masker;
  std::string shown;
  for (const char c : traffic) shown += masker.Mask(std::string_view(&c, 1));
  EXPECT_EQ(shown.find("Ym9i"), std::string::npos);
  EXPECT_EQ(shown.find("tok-"), std::string::npos);
  EXPECT_NE(shown.find("Authorization: ***"), std::string::npos);
}

// A new exchange does not inherit the secret an earlier one broke off in.
TEST(THTTPDumpMasker, RestartForgetsAnOpenSecret) {
  THTTPDumpMasker masker;
  EXPECT_EQ(masker.Mask("X-Authentication: cut"), "X-Authentication: ***");
  masker.Restart();
  EXPECT_EQ(masker.Mask("HTTP/1.1 200 OK\r\n"), "HTTP/1.1 200 OK\r\n");
}

}  // namespace
}  // namespace varnel
