// Stand-ins for the desktop services the app asks about idle time and power,
// each on a private bus the test started:
//
//   fake_desktop mutter | screensaver | logind | upower
//
// mutter and screensaver take their name on the session bus, logind and upower
// on the system bus (DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS).
// Once the name is taken the fake prints "ready" on standard output, then
// reads one command per line on standard input and answers each with "ok"
// (or "error <why>") once it is carried out and its signals are sent:
//
//   idle MS            the owner's last input was MS ms ago (mutter, screensaver)
//   input              the owner touches the machine now: user-active watches fire
//   hint 0|1 SINCE_US  logind's IdleHint and IdleSinceHint, with PropertiesChanged
//   battery 0|1        UPower's OnBattery, with PropertiesChanged
//   answer MODE        how the reading is answered from now on: right,
//                      wrong-type, huge, negative, silent (never) or error
//   watches            answers "ok active=N idle=M", the monitor's armed watches
//   release            gives up the name: the service is gone
//
// It ends at the end of standard input.

#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// How the idle readings and the property answers are given. It is set by the "answer" command and
// starts as right.
enum class Mode { right, wrong_type, huge, negative, silent, error };

// Seconds and nanoseconds of the given clock, joined into microseconds. For example, 2 s and
// 500000000 ns give 2500000. The monotonic clock times idleness; the realtime clock dates the
// negative IdleSinceHint.
std::uint64_t now_us(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

// Where a fake sits: its well-known name, its object path, its interface, and whether it is on the
// system bus instead of the session bus.
struct Service {
  const char* name;
  const char* path;
  const char* interface;
  bool system_bus;
};

// Indexed like the kinds in main, so the i-th kind serves the i-th entry.
constexpr Service services[] = {
    {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
     false},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", false},
    {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", true},
    {"org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower", true},
};

// One fake service. Bus calls, the idle timer and standard input are all dispatched by the single
// sd-event loop that run() drives, so the members below are shared without locks.
class Fake {
 public:
  // Keeps a view of the kind and a reference to the entry; both come from main's array and from
  // services, which outlive run().
  Fake(std::string_view kind, const Service& service) : kind_(kind), service_(service) {}

  // The order matters: "ready" is printed only after the name is taken and stdin is watched, so a
  // test that waits for it can call at once. Idle time counts from that moment. The timer is
  // created at the farthest time, so it does not fire until schedule() moves it.
  int run() {
    if (sd_event_new(&event_) < 0) return fail("cannot create the event loop");
    const int r = service_.system_bus ? sd_bus_open_system(&bus_) : sd_bus_open_user(&bus_);
    if (r < 0) return fail("cannot reach the bus");
    if (sd_bus_attach_event(bus_, event_, 0) < 0) return fail("cannot attach the bus");
    if (sd_bus_add_object(bus_, nullptr, service_.path, on_message, this) < 0)
      return fail("cannot add the object");
    if (sd_bus_request_name(bus_, service_.name, 0) < 0) return fail("cannot take the name");
    if (sd_event_add_io(event_, nullptr, STDIN_FILENO, EPOLLIN, on_input, this) < 0)
      return fail("cannot read stdin");
    if (sd_event_add_time(event_, &timer_, CLOCK_MONOTONIC, UINT64_MAX, 0, on_timer, this) < 0) {
      return fail("cannot add the timer");
    }
    last_input_us_ = now_us(CLOCK_MONOTONIC);
    say("ready");
    return sd_event_loop(event_) < 0 ? 1 : 0;
  }

 private:
  // One idle watch: the sender that asked, its interval in ms, and whether it has fired since it
  // was last armed, so it fires once per idle stretch.
  struct IdleWatch {
    std::string owner;
    std::uint64_t interval_ms = 0;
    bool fired = false;
  };

  // Returns 1 so that run() can hand it straight back as the exit status.
  static int fail(const char* why) {
    std::fprintf(stderr, "fake_desktop: %s\n", why);
    return 1;
  }

  // Flushed at once, so a test reading through a pipe sees each line without waiting for a buffer
  // to fill.
  static void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  bool is(std::string_view kind) const { return kind_ == kind; }

  // Whole milliseconds since the last input on the monotonic clock; the division drops the
  // remainder.
  std::uint64_t idle_ms() const { return (now_us(CLOCK_MONOTONIC) - last_input_us_) / 1000; }

  // --- the bus side -------------------------------------------------------

  static int on_message(sd_bus_message* m, void* data, sd_bus_error*) {
    return static_cast<Fake*>(data)->answer(m);
  }

  // Returning 0 leaves a message unhandled here. Properties.Get is matched before the interface
  // check because its interface is not the service's. One counter numbers watches of both kinds,
  // so RemoveWatch can erase an id from both maps. Each watch keeps its sender, so that WatchFired
  // can be addressed to it.
  int answer(sd_bus_message* m) {
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (interface == nullptr || member == nullptr) return 0;
    const std::string_view i = interface;
    const std::string_view name = member;
    if (i == "org.freedesktop.DBus.Properties" && name == "Get") return property(m);
    if (i != service_.interface) return 0;
    if (is("mutter") && name == "GetIdletime") return reading(m, idle_ms());
    if (is("screensaver") && name == "GetSessionIdleTime") return reading(m, idle_ms());
    if (is("mutter") && name == "AddUserActiveWatch") {
      const std::uint32_t id = ++next_id_;
      active_[id] = sd_bus_message_get_sender(m);
      return sd_bus_reply_method_return(m, "u", id);
    }
    if (is("mutter") && name == "AddIdleWatch") {
      std::uint64_t interval = 0;
      if (sd_bus_message_read(m, "t", &interval) < 0) return 0;
      const std::uint32_t id = ++next_id_;
      idle_[id] = {sd_bus_message_get_sender(m), interval, false};
      const int r = sd_bus_reply_method_return(m, "u", id);
      // As the real monitor, a watch whose time has come fires at once.
      fire_due_idle_watches();
      return r;
    }
    if (is("mutter") && name == "RemoveWatch") {
      std::uint32_t id = 0;
      if (sd_bus_message_read(m, "u", &id) < 0) return 0;
      active_.erase(id);
      idle_.erase(id);
      // Rescheduled so the timer no longer waits for a watch that was just removed.
      schedule();
      return sd_bus_reply_method_return(m, "");
    }
    return 0;
  }

  // The idle reading of mutter (t) or the screen saver (u), as the mode says.
  int reading(sd_bus_message* m, std::uint64_t ms) {
    const bool wide = is("mutter");
    switch (mode_) {
      case Mode::right:
        return wide ? sd_bus_reply_method_return(m, "t", ms)
                    : sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(ms));
      case Mode::wrong_type:
        return sd_bus_reply_method_return(m, "s", std::to_string(ms).c_str());
      case Mode::huge:
        return wide ? sd_bus_reply_method_return(m, "t", std::numeric_limits<std::uint64_t>::max())
                    : sd_bus_reply_method_return(m, "u", std::numeric_limits<std::uint32_t>::max());
      case Mode::negative:
        return wide ? sd_bus_reply_method_return(m, "x", std::int64_t{-5000})
                    : sd_bus_reply_method_return(m, "i", std::int32_t{-5000});
      // No reply at all: the caller is left waiting until its own call times out.
      case Mode::silent:
        return 1;
      case Mode::error:
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "broken on purpose");
    }
    return 0;
  }

  // IdleSinceHint ignores the silent and error modes, which fall through to the real value.
  // wrong-type sends a signed 64-bit number instead of unsigned. An unknown property is refused
  // with its name in the error.
  int property(sd_bus_message* m) {
    const char* interface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &name) < 0) return 0;
    if (std::string_view(interface) != service_.interface) return 0;
    const std::string_view p = name;
    if (is("upower") && p == "OnBattery") return boolean(m, on_battery_);
    if (is("logind") && p == "IdleHint") return boolean(m, idle_hint_);
    if (is("logind") && p == "IdleSinceHint") {
      switch (mode_) {
        case Mode::huge:
          return sd_bus_reply_method_return(m, "v", "t", std::numeric_limits<std::uint64_t>::max());
        case Mode::negative:
          // An hour from now: a negative idle time.
          return sd_bus_reply_method_return(m, "v", "t", now_us(CLOCK_REALTIME) + 3600000000ULL);
        case Mode::wrong_type:
          return sd_bus_reply_method_return(m, "v", "x", static_cast<std::int64_t>(idle_since_us_));
        default:
          return sd_bus_reply_method_return(m, "v", "t", idle_since_us_);
      }
    }
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "no %s", name);
  }

  // huge and negative have no boolean form, so they fall through to the true value, wrapped in a
  // variant.
  int boolean(sd_bus_message* m, bool value) {
    switch (mode_) {
      case Mode::wrong_type:
        return sd_bus_reply_method_return(m, "v", "s", value ? "true" : "false");
      case Mode::silent:
        return 1;
      case Mode::error:
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "broken on purpose");
      default:
        return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(value));
    }
  }

  // WatchFired is sent only to the watch's owner, by destination. Failures are dropped; the
  // message is unreferenced once created, whether or not it was sent.
  void fired(const std::string& owner, std::uint32_t id) {
    sd_bus_message* signal = nullptr;
    if (sd_bus_message_new_signal(bus_, &signal, service_.path, service_.interface, "WatchFired") < 0) return;
    if (sd_bus_message_set_destination(signal, owner.c_str()) >= 0 &&
        sd_bus_message_append(signal, "u", id) >= 0) {
      (void)sd_bus_send(bus_, signal, nullptr);
    }
    sd_bus_message_unref(signal);
  }

  // Fires each armed watch whose interval has passed, then moves the timer to the next one still
  // waiting. With 3000 ms idle and watches of 2000 and 5000 ms, only the first fires, and the
  // timer goes to the last input plus 5 s.
  void fire_due_idle_watches() {
    const std::uint64_t idle = idle_ms();
    for (auto& [id, watch] : idle_) {
      if (!watch.fired && idle >= watch.interval_ms) {
        watch.fired = true;
        fired(watch.owner, id);
      }
    }
    schedule();
  }

  // The timer stands at the moment the next idle watch is due.
  void schedule() {
    std::uint64_t next = UINT64_MAX;
    for (const auto& [id, watch] : idle_) {
      // Due time in microseconds: a last input at 10000000 us with a 2000 ms watch is due at
      // 12000000. If no watch is armed the timer is switched off; otherwise it fires once, and
      // on_timer reschedules it.
      if (!watch.fired) next = std::min(next, last_input_us_ + watch.interval_ms * 1000);
    }
    (void)sd_event_source_set_time(timer_, next);
    (void)sd_event_source_set_enabled(timer_, next == UINT64_MAX ? SD_EVENT_OFF : SD_EVENT_ONESHOT);
  }

  static int on_timer(sd_event_source*, std::uint64_t, void* data) {
    static_cast<Fake*>(data)->fire_due_idle_watches();
    return 0;
  }

  // PropertiesChanged by hand: the properties live in no vtable. IdleHint
  // goes with IdleSinceHint, as the login manager sends them.
  void changed(const char* property) {
    sd_bus_message* signal = nullptr;
    if (sd_bus_message_new_signal(bus_, &signal, service_.path, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged") < 0) {
      return;
    }
    const std::string_view p = property;
    // The body holds the interface, a dictionary of the changed values and an empty list of
    // invalidated names. OnBattery goes alone; any other name sends both hint properties.
    int r = sd_bus_message_append(signal, "s", service_.interface);
    if (r >= 0 && p == "OnBattery") {
      r = sd_bus_message_append(signal, "a{sv}", 1, "OnBattery", "b", static_cast<int>(on_battery_));
    } else if (r >= 0) {
      r = sd_bus_message_append(signal, "a{sv}", 2, "IdleHint", "b", static_cast<int>(idle_hint_),
                                "IdleSinceHint", "t", idle_since_us_);
    }
    if (r >= 0 && sd_bus_message_append(signal, "as", 0) >= 0) (void)sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
  }

  // --- the test side ------------------------------------------------------

  static int on_input(sd_event_source*, int fd, std::uint32_t, void* data) {
    Fake& self = *static_cast<Fake*>(data);
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read of zero bytes (end of input) or an error ends the loop, and run() returns 0.
    if (n <= 0) {
      sd_event_exit(self.event_, 0);
      return 0;
    }
    // Bytes are kept until a newline arrives, so a command split across reads still runs whole,
    // and several commands in one read run in order.
    self.pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = self.pending_.find('\n')) != std::string::npos;) {
      const std::string line = self.pending_.substr(0, end);
      self.pending_.erase(0, end + 1);
      const std::string reply = self.command(line);
      (void)sd_bus_flush(self.bus_);
      say(reply);
    }
    return 0;
  }

  // A number missing from a line reads as 0, so "idle" alone means input just now, and an unknown
  // first word is echoed back in the error.
  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "idle") {
      std::uint64_t ms = 0;
      in >> ms;
      // Moves the last input back by MS and arms every idle watch again, so the watches already
      // due fire at once. For example, "idle 5000" fires a 3000 ms watch straight away.
      last_input_us_ = now_us(CLOCK_MONOTONIC) - ms * 1000;
      for (auto& [id, watch] : idle_) watch.fired = false;
      fire_due_idle_watches();
      return "ok";
    }
    if (word == "input") {
      last_input_us_ = now_us(CLOCK_MONOTONIC);
      // User-active watches are one-shot: each fires on input and is then dropped. Idle watches
      // are armed again for the new stretch.
      for (const auto& [id, owner] : active_) fired(owner, id);
      active_.clear();
      for (auto& [id, watch] : idle_) watch.fired = false;
      schedule();
      return "ok";
    }
    if (word == "hint") {
      int hint = 0;
      in >> hint >> idle_since_us_;
      idle_hint_ = hint != 0;
      changed("IdleHint");
      return "ok";
    }
    if (word == "battery") {
      int on = 0;
      in >> on;
      on_battery_ = on != 0;
      changed("OnBattery");
      return "ok";
    }
    if (word == "answer") {
      const std::map<std::string, Mode> modes = {{"right", Mode::right},   {"wrong-type", Mode::wrong_type},
                                                 {"huge", Mode::huge},     {"negative", Mode::negative},
                                                 {"silent", Mode::silent}, {"error", Mode::error}};
      in >> word;
      const auto mode = modes.find(word);
      // An unknown mode leaves the current mode in place.
      if (mode == modes.end()) return "error unknown mode " + word;
      mode_ = mode->second;
      return "ok";
    }
    if (word == "watches") {
      // Idle watches that have fired still count until the client removes them.
      return "ok active=" + std::to_string(active_.size()) + " idle=" + std::to_string(idle_.size());
    }
    if (word == "release") {
      return sd_bus_release_name(bus_, service_.name) < 0 ? "error cannot release the name" : "ok";
    }
    return "error unknown command " + line;
  }

  // kind_ views main's string, and service_ refers to an entry of services.
  const std::string_view kind_;
  const Service& service_;
  sd_event* event_ = nullptr;
  sd_bus* bus_ = nullptr;
  sd_event_source* timer_ = nullptr;
  std::string pending_;
  Mode mode_ = Mode::right;
  std::uint64_t last_input_us_ = 0;
  // Incremented before use, so the first id handed out is 1.
  std::uint32_t next_id_ = 0;
  // User-active watches by id, each holding the sender to notify.
  std::map<std::uint32_t, std::string> active_;
  std::map<std::uint32_t, IdleWatch> idle_;
  bool idle_hint_ = false;
  std::uint64_t idle_since_us_ = 0;
  bool on_battery_ = false;
};

}  // namespace

// Exactly one argument that names a kind starts that fake with the service at the same index.
// Anything else prints the usage and exits with 2.
int main(int argc, char** argv) {
  const char* kinds[] = {"mutter", "screensaver", "logind", "upower"};
  for (std::size_t i = 0; argc == 2 && i < std::size(kinds); ++i) {
    if (std::strcmp(argv[1], kinds[i]) == 0) return Fake(kinds[i], services[i]).run();
  }
  std::fprintf(stderr, "usage: fake_desktop mutter|screensaver|logind|upower\n");
  return 2;
}
