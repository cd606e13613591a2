/*
 * Makes the sign-in entry match the saved limits. The entry is wanted only when a policy is saved
 * and asks for autostart, and it points at the running executable. An unreadable policy leaves the
 * entry untouched.
 */
#include "keeper/autostart.hpp"

#include "platform/autostart.hpp"
#include "platform/sys.hpp"
#include "policy/policy.hpp"

namespace zelm::keeper {

std::expected<void, std::string> keep_autostart_in_step(const std::filesystem::path& folder) {
  auto saved = policy::read_policy(folder);
  if (!saved) return std::unexpected("the sign-in entry is left as it is: " + saved.error().message);
  const bool wanted = *saved && (*saved)->autostart;
  auto executable = platform::sys::own_executable_path();
  if (!executable) {
    if (!wanted) return platform::set_autostart(false, {});
    return std::unexpected("cannot start at sign-in: cannot locate app exe: " + executable.error().message());
  }
  return platform::set_autostart(wanted, *executable);
}

}  // namespace zelm::keeper
