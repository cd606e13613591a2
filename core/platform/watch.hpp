#pragma once

// Lets one waiting thread sleep until the machine's services announce what it
// waits for (the owner's next input, an idle time reached, a change between
// battery and mains) instead of asking at a cadence. Where no service
// announces a change the waiting thread keeps asking; announces() says which.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/power.hpp"

namespace zelm::platform {

// What the waiting thread wants to hear about next.
struct Interest {
  bool input = false;                              // the owner's next input
  std::optional<std::uint64_t> idle_reaches_ms{};  // idle time reaching this many milliseconds
  bool power = false;                              // a change between battery and mains
  bool operator==(const Interest&) const = default;
};

// Who tells of a change between battery and mains.
enum class PowerNews {
  none,         // the machine has no battery of its own (or it cannot be read): nothing to hear
  announced,    // the power daemon announces every change
  unannounced,  // a battery, but nobody announces its changes: read it at a cadence
};

// What the machine's services announce by themselves right now.
struct Announces {
  bool idle = false;  // input and idle times reached (GNOME's idle monitor)
  PowerNews power = PowerNews::none;
  bool operator==(const Announces&) const = default;
};

struct WatchOptions {
  std::filesystem::path power_supply_root = platform::power_supply_root;
};

class Watch {
 public:
  // `changed` runs on the watch's own thread whenever something the current
  // interest asks for happened, and whenever announces() changed.
  [[nodiscard]] static std::expected<std::unique_ptr<Watch>, std::string> start(std::function<void()> changed,
                                                                                WatchOptions options = {});
  virtual ~Watch() = default;

  [[nodiscard]] virtual Announces announces() const = 0;
  // Replaces the interest; safe from any thread.
  virtual void want(const Interest& interest) = 0;
};

}  // namespace zelm::platform
