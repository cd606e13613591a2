// Built without the X11 libraries: no X server is asked.

#include "platform/idle_sources_linux.hpp"

namespace zelm::platform::idle {

std::optional<std::uint64_t> x11() { return std::nullopt; }

}  // namespace zelm::platform::idle
