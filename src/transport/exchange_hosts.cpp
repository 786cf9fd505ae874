/*
 * Looks each host up in the process environment, falling back to a built-in name, and strips
 * surrounding blanks and line ends, since the result is placed straight into a URL.
 */
#include "transport/exchange_hosts.h"

#include <cstdlib>

namespace varnel {

namespace {

// An unset or blank variable keeps the real host.
std::string HostSetting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return fallback;
  std::string text = value;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return fallback;
  // A non-blank was found above, so this finds one too; " a:1 " gives first 1, last 3 and a length
  // of 3.
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string UKAPIHost() {
  return HostSetting("VARNEL_UK_API_HOST", kDefaultUKAPIHost);
}
std::string AUAPIHost() {
  return HostSetting("VARNEL_AU_API_HOST", kDefaultAUAPIHost);
}
std::string IdentityHost() {
  return HostSetting("VARNEL_IDENTITY_HOST", kDefaultIdentityHost);
}

}  // namespace varnel
