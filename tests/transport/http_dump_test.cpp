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

}  // namespace
}  // namespace varnel
