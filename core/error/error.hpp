#pragma once

// The one shape of every module's error: the kind of failure and the text shown for it.

#include <string>
#include <string_view>
#include <system_error>

namespace zelm::error {

// A module whose errors reach the owner declares `std::string_view code_of(Kind)` beside its kind; code()
// answers that stable UPPER_SNAKE_CASE code.
template <typename Kind>
struct Error {
  // No default initialiser (g++ 12 crashes on one here); `{}` still value-initialises the kind.
  Kind kind;
  std::string message;

  [[nodiscard]] std::string_view code() const { return code_of(kind); }
  bool operator==(const Error&) const = default;
};

// A failed system call: its error code and its text, which may name the step
// ("cannot read /dev/urandom: No such file or directory").
using SystemError = Error<std::error_code>;

[[nodiscard]] inline SystemError system_error(std::error_code code) { return {code, code.message()}; }
// "<step>: <the system's text>".
[[nodiscard]] inline SystemError system_error(std::error_code code, std::string_view step) {
  return {code, std::string(step) + ": " + code.message()};
}

}  // namespace zelm::error
