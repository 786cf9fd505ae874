#include "exchange/bf_endpoints.h"

#include "transport/exchange_hosts.h"

namespace varnel {

std::string EndpointURL[2][2][2];
std::string HeartbeatURL[2];
std::string LoginURL;
std::string LogoutURL;
std::string KeepAliveURL;

namespace {

// REST base paths end with a slash because a REST operation appends its method name and a slash;
// JSON-RPC operations post to the base unchanged.
constexpr const char* kBasePath[2][2] = {
    {"/exchange/betting/rest/v1.0/", "/exchange/betting/json-rpc/v1"},
    {"/exchange/account/rest/v1.0/", "/exchange/account/json-rpc/v1"},
};
constexpr const char* kHeartbeatPath = "/exchange/heartbeat/json-rpc/v1";

std::string Https(const std::string& host, const char* path) {
  return "https://" + host + path;
}

}  // namespace

void BuildEndpoints() {
  // The hosts are read now rather than at load time, so an override set before start-up applies.
  const std::string api_host[2] = {UKAPIHost(), AUAPIHost()};
  for (const TBFAPINGapiType family : {bfatBetting, bfatAccount}) {
    for (const TBFAPINGEndpointLocationType location : {bfltUK, bfltAU}) {
      for (const TBFAPINGRequestType style : {bfrtREST, bfrtRPC}) {
        EndpointURL[family][location][style] = Https(api_host[location], kBasePath[family][style]);
      }
    }
  }
  for (const TBFAPINGEndpointLocationType location : {bfltUK, bfltAU}) {
    HeartbeatURL[location] = Https(api_host[location], kHeartbeatPath);
  }
  // One identity service serves both wallets.
  const std::string identity_host = IdentityHost();
  LoginURL = Https(identity_host, "/api/login");
  LogoutURL = Https(identity_host, "/api/logout");
  KeepAliveURL = Https(identity_host, "/api/keepAlive");
}

}  // namespace varnel
