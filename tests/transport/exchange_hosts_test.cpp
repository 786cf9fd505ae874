/*
 * Checks which host names the exchange calls use, with and without the VARNEL_*_HOST environment
 * variables. The fixture clears the three variables before and after each test, so neither the
 * caller's environment nor an earlier test shows through.
 */
#include "transport/exchange_hosts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace varnel {
namespace {

class ExchangeHosts : public ::testing::Test {
 protected:
  void SetUp() override { ClearAll(); }
  void TearDown() override { ClearAll(); }
  static void ClearAll() {
    unsetenv("VARNEL_UK_API_HOST");
    unsetenv("VARNEL_AU_API_HOST");
    unsetenv("VARNEL_IDENTITY_HOST");
  }
};

TEST_F(ExchangeHosts, DefaultToTheRealHosts) {
  EXPECT_EQ(UKAPIHost(), "api.betfair.com");
  EXPECT_EQ(AUAPIHost(), "api-au.betfair.com");
  EXPECT_EQ(IdentityHost(), "identitysso.betfair.com");
}

// Setting the UK and identity variables must leave the AU host at its default. Blanks around a
// value are trimmed, and a port or a bracketed IPv6 address passes through unchanged.
TEST_F(ExchangeHosts, EnvironmentOverridesEachHostAlone) {
  setenv("VARNEL_UK_API_HOST", "localhost:8443", 1);
  setenv("VARNEL_IDENTITY_HOST", " 127.0.0.1 ", 1);
  EXPECT_EQ(UKAPIHost(), "localhost:8443");
  EXPECT_EQ(AUAPIHost(), "api-au.betfair.com");
  EXPECT_EQ(IdentityHost(), "127.0.0.1");
  setenv("VARNEL_AU_API_HOST", "[::1]:9000", 1);
  EXPECT_EQ(AUAPIHost(), "[::1]:9000");
}

TEST_F(ExchangeHosts, BlankOverrideKeepsTheRealHost) {
  setenv("VARNEL_UK_API_HOST", "  ", 1);
  EXPECT_EQ(UKAPIHost(), "api.betfair.com");
}

}  // namespace
}  // namespace varnel
