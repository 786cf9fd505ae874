// The exchange's three hosts: the UK API host, the Australian API host and the identity host.
//
// Each is "host" or "host:port", ready to follow "https://" in a URL. The environment variables
// VARNEL_UK_API_HOST, VARNEL_AU_API_HOST and VARNEL_IDENTITY_HOST override the real hosts, so that
// tests and staging can point the bot at a server of their own. Read on every call, so a change of
// the environment takes effect for the next request. REQUIRES: main thread (getenv/setenv).
#pragma once

#include <string>

namespace varnel {

inline constexpr const char* kDefaultUKAPIHost = "api.betfair.com";
inline constexpr const char* kDefaultAUAPIHost = "api-au.betfair.com";
inline constexpr const char* kDefaultIdentityHost = "identitysso.betfair.com";

std::string UKAPIHost();
std::string AUAPIHost();
std::string IdentityHost();

}  // namespace varnel
