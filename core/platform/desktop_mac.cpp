// The desktop on macOS: ~/Downloads, the product version from sysctl, and open(1) for showing a folder.

#include <sys/sysctl.h>

#include <array>

#include "platform/desktop.hpp"
#include "platform/desktop_posix.hpp"

namespace zelm::platform {

std::optional<std::filesystem::path> downloads_folder() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

SystemDescription describe_system() {
  SystemDescription out{.os = std::nullopt, .kernel = detail::kernel_text()};
  std::array<char, 64> version{};
  std::size_t size = version.size();
  if (::sysctlbyname("kern.osproductversion", version.data(), &size, nullptr, 0) == 0 && size > 1) {
    out.os = "macOS " + std::string(version.data());
  }
  return out;
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  return detail::start_and_reap("/usr/bin/open", folder.string());
}

}  // namespace zelm::platform
