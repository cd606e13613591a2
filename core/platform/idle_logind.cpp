// The login manager's idle hint: it covers every session, console and SSH
// logins included, and a machine with no session at all is idle since the
// moment the login manager names.

#include "platform/idle_sources_linux.hpp"

namespace zelm::platform::idle {

std::optional<std::uint64_t> logind(sd_bus* system, bus::Deadline deadline, std::uint64_t now_unix_us) {
  const bus::Object manager{"org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager"};
  const auto idle = bus::property_bool(system, manager, "IdleHint", deadline);
  if (!idle) return std::nullopt;
  // Someone is active in a session. The hint's moment is then when that
  // activity began, not the last input, so it tells nothing more.
  if (!*idle) return 0;
  const auto since = bus::property_u64(system, manager, "IdleSinceHint", deadline);
  // A moment still to come cannot be the start of an idle spell.
  if (!since || *since > now_unix_us) return std::nullopt;
  return (now_unix_us - *since) / 1000;
}

}  // namespace zelm::platform::idle
