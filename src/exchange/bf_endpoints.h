// The exchange's endpoint URLs: the base URL of each API family, wallet location and request
// style, the heartbeat URL of each location, and the identity service's login, logout and
// keep-alive URLs.
//
// Built once by the client's start-up from the three host settings of the transport (so that a
// test's VARNEL_*_HOST variables set before it take effect) and only read afterwards.
// REQUIRES: main thread for BuildEndpoints; any thread may read the URLs between start-up and
// shutdown.
#pragma once

#include <string>

#include "exchange/bf_vocabulary.h"

namespace varnel {

// Indexed by family, location and style, in that order.
extern std::string EndpointURL[2][2][2];
extern std::string HeartbeatURL[2];
extern std::string LoginURL;
extern std::string LogoutURL;
extern std::string KeepAliveURL;

void BuildEndpoints();

}  // namespace varnel
