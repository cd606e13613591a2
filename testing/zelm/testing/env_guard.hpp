#pragma once

// Environment changes confined to one test: every variable touched is put
// back as it was (value or absence) when the guard goes.

#include <stdlib.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>

namespace zelm::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Sets the variable, or removes it when `value` is empty (nullopt).
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// TZ for one scope; the C library rereads the zone on entry and on exit.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) { set(zone); }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Moves to another zone; the one from before the guard still comes back.
  void set(const char* zone) {
    env_->set("TZ", zone);
    ::tzset();
  }

 private:
  std::optional<EnvGuard> env_{std::in_place};
};

}  // namespace zelm::testing
