// Masking of secrets in the traffic dump of an exchange.
//
// The dump may end up in a log file, so the session token, the application key and the password of
// a login form never appear in it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// `traffic` with the values of the X-Authentication and X-Application header lines (names in any
// case) and the value of a form field "password=" replaced by "***".
std::string MaskSecretsForDump(std::string_view traffic);

}  // namespace varnel
