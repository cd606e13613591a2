#pragma once

// The application's version, as --version prints it and systemInfo answers it.

#include <string_view>

namespace zelm::shell {

inline constexpr std::string_view app_version = "0.1.0";

}  // namespace zelm::shell
