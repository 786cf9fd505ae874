/*
 * Checks the address tables that BuildEndpoints fills from three host variables in the
 * environment, first with every host overridden and then with the built-in hosts. The tables are
 * globals and change only on a build, so each test settles the variables, calls BuildEndpoints and
 * then compares whole URLs. The fixture brackets this by saving the variables, clearing them, and
 * rebuilding once they are restored.
 */
#include "exchange/bf_endpoints.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace varnel {
namespace {

// An index here is also the index into saved_, and both loops of the fixture run to 3, so a
// further variable needs all of them changed together.
constexpr const char* kHostVariables[] = {"VARNEL_UK_API_HOST", "VARNEL_AU_API_HOST",
                                          "VARNEL_IDENTITY_HOST"};

// Clears the host overrides for the test and puts back whatever the environment held before.
class BfEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      // The text is copied into saved_ before unsetenv, which may invalidate the pointer getenv
      // returned.
      if (const char* value = getenv(kHostVariables[i])) saved_[i] = value;
      unsetenv(kHostVariables[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      // An empty optional means the variable was absent, which is not the same as being set to an
      // empty text, so it is removed again below.
      if (saved_[i]) {
        setenv(kHostVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kHostVariables[i]);
      }
    }
    BuildEndpoints();
  }

 private:
  std::optional<std::string> saved_[3];
};

TEST_F(BfEndpoints, EveryFamilyLocationAndStyleOnItsOverriddenHost) {
  setenv("VARNEL_UK_API_HOST", "localhost:4443", 1);
  setenv("VARNEL_AU_API_HOST", "127.0.0.1:4444", 1);
  setenv("VARNEL_IDENTITY_HOST", "localhost:4445", 1);
  BuildEndpoints();
  // Two families, two locations and two styles give the eight rows. The differing ports show a
  // mix-up of locations, while a mix-up of families or styles shows in the path.
  const struct {
    TBFAPINGapiType family;
    TBFAPINGEndpointLocationType location;
    TBFAPINGRequestType style;
    const char* url;
  } cases[] = {
      {bfatBetting, bfltUK, bfrtREST, "https://localhost:4443/exchange/betting/rest/v1.0/"},
      {bfatBetting, bfltUK, bfrtRPC, "https://localhost:4443/exchange/betting/json-rpc/v1"},
      {bfatBetting, bfltAU, bfrtREST, "https://127.0.0.1:4444/exchange/betting/rest/v1.0/"},
      {bfatBetting, bfltAU, bfrtRPC, "https://127.0.0.1:4444/exchange/betting/json-rpc/v1"},
      {bfatAccount, bfltUK, bfrtREST, "https://localhost:4443/exchange/account/rest/v1.0/"},
      {bfatAccount, bfltUK, bfrtRPC, "https://localhost:4443/exchange/account/json-rpc/v1"},
      {bfatAccount, bfltAU, bfrtREST, "https://127.0.0.1:4444/exchange/account/rest/v1.0/"},
      {bfatAccount, bfltAU, bfrtRPC, "https://127.0.0.1:4444/exchange/account/json-rpc/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndpointURL[c.family][c.location][c.style], c.url);
    // A REST operation appends its method name and a slash to the base.
    if (c.style == bfrtREST) {
      EXPECT_EQ(EndpointURL[c.family][c.location][c.style].back(), '/');
    }
  }
  // The heartbeat shares the API host of its location, while the three identity addresses have no
  // location and follow the third variable.
  EXPECT_EQ(HeartbeatURL[bfltUK], "https://localhost:4443/exchange/heartbeat/json-rpc/v1");
  EXPECT_EQ(HeartbeatURL[bfltAU], "https://127.0.0.1:4444/exchange/heartbeat/json-rpc/v1");
  EXPECT_EQ(LoginURL, "https://localhost:4445/api/login");
  EXPECT_EQ(LogoutURL, "https://localhost:4445/api/logout");
  EXPECT_EQ(KeepAliveURL, "https://localhost:4445/api/keepAlive");
}

TEST_F(BfEndpoints, RealHostsWithoutOverridesAndHostsReadAtEachBuild) {
  BuildEndpoints();
  EXPECT_EQ(EndpointURL[bfatBetting][bfltUK][bfrtRPC],
            "https://api.betfair.com/exchange/betting/json-rpc/v1");
  EXPECT_EQ(EndpointURL[bfatAccount][bfltAU][bfrtRPC],
            "https://api-au.betfair.com/exchange/account/json-rpc/v1");
  EXPECT_EQ(EndpointURL[bfatBetting][bfltUK][bfrtREST] + OperationName[bfboListEvents] + "/",
            "https://api.betfair.com/exchange/betting/rest/v1.0/listEvents/");
  EXPECT_EQ(LoginURL, "https://identitysso.betfair.com/api/login");

  // A second build within one test shows that the hosts are not remembered from the first: the AU
  // address moves to port 9000 and the UK one stays on its built-in host.
  setenv("VARNEL_AU_API_HOST", "localhost:9000", 1);
  BuildEndpoints();
  EXPECT_EQ(EndpointURL[bfatAccount][bfltAU][bfrtRPC],
            "https://localhost:9000/exchange/account/json-rpc/v1");
  EXPECT_EQ(EndpointURL[bfatAccount][bfltUK][bfrtRPC],
            "https://api.betfair.com/exchange/account/json-rpc/v1");
}

}  // namespace
}  // namespace varnel
