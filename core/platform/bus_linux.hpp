#pragma once

// Questions to the machine's services over D-Bus (sd-bus), each within a
// deadline that covers connecting too: a bus or a service that does not
// answer in time gives nothing, never a hang. Linux only; used by the idle
// sources and the power reading.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelm::platform::bus {

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

using Deadline = std::chrono::steady_clock::time_point;

// How long one source may take to answer, connecting included.
inline constexpr std::chrono::milliseconds question_time{250};

[[nodiscard]] inline Deadline deadline_from_now() { return std::chrono::steady_clock::now() + question_time; }

enum class Which { session, system };

// A connection on its way (the handshake completes with the first question);
// nothing when the bus's address is unknown or cannot be reached.
[[nodiscard]] Bus connect(Which which);

// Where a question goes.
struct Object {
  const char* service;
  const char* path;
  const char* interface;
};

// A method without arguments whose reply is exactly one value of D-Bus type
// `t` or `u`; nothing on an error, a reply of another type or no reply by the
// deadline. Never starts a service that is not running.
[[nodiscard]] std::optional<std::uint64_t> call_for_u64(sd_bus* bus, const Object& to, const char* method,
                                                        Deadline deadline);
[[nodiscard]] std::optional<std::uint32_t> call_for_u32(sd_bus* bus, const Object& to, const char* method,
                                                        Deadline deadline);

// One property through org.freedesktop.DBus.Properties.Get; nothing when it
// is not of the type asked for.
[[nodiscard]] std::optional<bool> property_bool(sd_bus* bus, const Object& of, const char* name,
                                                Deadline deadline);
[[nodiscard]] std::optional<std::uint64_t> property_u64(sd_bus* bus, const Object& of, const char* name,
                                                        Deadline deadline);

// Microseconds left until the deadline, 0 when it has passed.
[[nodiscard]] std::uint64_t usec_left(Deadline deadline);

}  // namespace zelm::platform::bus
