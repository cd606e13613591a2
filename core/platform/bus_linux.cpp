// One question at a time on a connection of its own: an asynchronous call
// driven by hand until its reply or the deadline, because sd-bus's blocking
// call waits without a limit for the connection's handshake.

#include "platform/bus_linux.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace zelm::platform::bus {
namespace {

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

// The reply to one call, or nothing on an error or when none came in time.
std::optional<Message> exchange(sd_bus* bus, sd_bus_message* call, Deadline deadline) {
  struct Outcome {
    bool done = false;
    Message reply;
  } outcome;
  const auto on_reply = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
    auto* out = static_cast<Outcome*>(data);
    out->done = true;
    if (!sd_bus_message_is_method_error(reply, nullptr)) out->reply.reset(sd_bus_message_ref(reply));
    return 0;
  };
  const std::uint64_t first = usec_left(deadline);
  if (first == 0) return std::nullopt;
  sd_bus_slot* raw = nullptr;
  if (sd_bus_call_async(bus, &raw, call, on_reply, &outcome, first) < 0) return std::nullopt;
  const std::unique_ptr<sd_bus_slot, SlotUnref> slot(raw);
  while (!outcome.done) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    const std::uint64_t left = usec_left(deadline);
    if (left == 0) break;
    r = sd_bus_wait(bus, left);
    if (r < 0 && r != -EINTR) break;
  }
  if (!outcome.reply) return std::nullopt;
  return std::move(outcome.reply);
}

Message method_call(sd_bus* bus, const Object& to, const char* interface, const char* method) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, to.service, to.path, interface, method) < 0) return nullptr;
  Message call(raw);
  // A service that is not running stays so: starting one could take long.
  if (sd_bus_message_set_auto_start(raw, 0) < 0) return nullptr;
  return call;
}

// The reply's one value of `type`, read when the reply holds exactly that.
template <class T>
std::optional<T> single(sd_bus_message* reply, char type) {
  const char* signature = sd_bus_message_get_signature(reply, 1);
  const char wanted[2] = {type, '\0'};
  if (signature == nullptr || std::strcmp(signature, wanted) != 0) return std::nullopt;
  T value{};
  if (sd_bus_message_read_basic(reply, type, &value) < 0) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> call_for(sd_bus* bus, const Object& to, const char* method, char type, Deadline deadline) {
  Message call = method_call(bus, to, to.interface, method);
  if (!call) return std::nullopt;
  auto reply = exchange(bus, call.get(), deadline);
  if (!reply) return std::nullopt;
  return single<T>(reply->get(), type);
}

// The property's value when its variant holds exactly one value of `type`.
template <class T>
std::optional<T> property(sd_bus* bus, const Object& of, const char* name, char type, Deadline deadline) {
  Message call = method_call(bus, of, "org.freedesktop.DBus.Properties", "Get");
  if (!call || sd_bus_message_append(call.get(), "ss", of.interface, name) < 0) return std::nullopt;
  auto reply = exchange(bus, call.get(), deadline);
  if (!reply) return std::nullopt;
  const char contents[2] = {type, '\0'};
  if (sd_bus_message_enter_container(reply->get(), 'v', contents) <= 0) return std::nullopt;
  T value{};
  if (sd_bus_message_read_basic(reply->get(), type, &value) < 0) return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t usec_left(Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

Bus connect(Which which) {
  sd_bus* raw = nullptr;
  const int r = which == Which::session ? sd_bus_open_user(&raw) : sd_bus_open_system(&raw);
  if (r < 0) return nullptr;
  return Bus(raw);
}

std::optional<std::uint64_t> call_for_u64(sd_bus* bus, const Object& to, const char* method,
                                          Deadline deadline) {
  return call_for<std::uint64_t>(bus, to, method, 't', deadline);
}

std::optional<std::uint32_t> call_for_u32(sd_bus* bus, const Object& to, const char* method,
                                          Deadline deadline) {
  return call_for<std::uint32_t>(bus, to, method, 'u', deadline);
}

std::optional<bool> property_bool(sd_bus* bus, const Object& of, const char* name, Deadline deadline) {
  // sd-bus reads a boolean into an int.
  const auto value = property<int>(bus, of, name, 'b', deadline);
  if (!value) return std::nullopt;
  return *value != 0;
}

std::optional<std::uint64_t> property_u64(sd_bus* bus, const Object& of, const char* name,
                                          Deadline deadline) {
  return property<std::uint64_t>(bus, of, name, 't', deadline);
}

}  // namespace zelm::platform::bus
