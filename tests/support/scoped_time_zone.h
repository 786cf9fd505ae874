// Sets the process's time zone for one scope, and restores the previous one. The zone is read
// again at once, so that the local time of everything this process reads meanwhile is the zone's.
// Only while no other thread reads the local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace varnel::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace varnel::testing
