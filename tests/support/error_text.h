// The message of the exception a call raises, for tests that check what a failure says.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace varnel::testing {

// The error text of `call`; "<created>" when it raised nothing.
inline std::string CreationError(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<created>";
}

}  // namespace varnel::testing
