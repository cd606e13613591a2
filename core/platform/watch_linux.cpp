// The watch on Linux: one thread running an sd-event loop over the session
// bus (GNOME's idle monitor), the system bus (the login manager, the power
// daemon) and an eventfd that brings new interests. It wakes only when a
// message arrives or a question it asked is due, never at a cadence.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/bus_linux.hpp"
#include "platform/sys.hpp"
#include "platform/watch.hpp"

namespace zelm::platform {
namespace {

constexpr const char* monitor_name = "org.gnome.Mutter.IdleMonitor";
constexpr const char* monitor_path = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* upower_name = "org.freedesktop.UPower";

constexpr const char* monitor_owner_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.gnome.Mutter.IdleMonitor'";
constexpr const char* upower_owner_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.UPower'";
// The monitor sends WatchFired to the watch's owner alone; the sender is
// checked against the monitor's owner on arrival.
constexpr const char* watch_fired_rule =
    "type='signal',path='/org/gnome/Mutter/IdleMonitor/Core',interface='org.gnome.Mutter.IdleMonitor',"
    "member='WatchFired'";
constexpr const char* logind_changed_rule =
    "type='signal',path='/org/freedesktop/login1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.login1.Manager'";
constexpr const char* upower_changed_rule =
    "type='signal',path='/org/freedesktop/UPower',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.UPower'";

struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};

// Whether a PropertiesChanged message names `property` as changed or
// invalidated.
bool names_property(sd_bus_message* message, std::string_view property) {
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0) return false;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return false;
  bool named = false;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return named;
    named = named || property == name;
    if (sd_bus_message_skip(message, "v") < 0 || sd_bus_message_exit_container(message) < 0) return named;
  }
  if (sd_bus_message_exit_container(message) < 0) return named;
  if (sd_bus_message_enter_container(message, 'a', "s") <= 0) return named;
  const char* name = nullptr;
  while (sd_bus_message_read(message, "s", &name) > 0) named = named || property == name;
  return named;
}

// The new owner in a NameOwnerChanged message (empty: the name is gone).
std::optional<std::string> new_owner(sd_bus_message* message) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* owner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &old_owner, &owner) < 0) return std::nullopt;
  return std::string(owner);
}

class BusWatch final : public Watch {
 public:
  BusWatch(std::function<void()> changed, WatchOptions options, sys::UniqueFd wake)
      : changed_(std::move(changed)), options_(std::move(options)), wake_(std::move(wake)) {}
  ~BusWatch() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    nudge();
    if (thread_.joinable()) thread_.join();
  }

  void begin() {
    thread_ = std::thread([this] { run(); });
  }

  Announces announces() const override {
    bool idle = false;
    bool upower = false;
    {
      std::lock_guard lock(mutex_);
      idle = monitor_usable_;
      upower = upower_owned_;
    }
    if (upower) return {idle, PowerNews::announced};
    return {idle, has_system_battery(options_.power_supply_root) ? PowerNews::unannounced : PowerNews::none};
  }

  void want(const Interest& interest) override {
    {
      std::lock_guard lock(mutex_);
      if (wanted_ == interest) return;
      wanted_ = interest;
    }
    nudge();
  }

 private:
  // Armed idle-monitor watches: an id once the monitor answered.
  struct Armed {
    std::optional<std::uint32_t> id;
    bool asking = false;
    std::uint64_t interval_ms = 0;  // idle watches only
  };

  void nudge() {
    const std::uint64_t one = 1;
    // A full counter already means a pending nudge.
    (void)::write(wake_.get(), &one, sizeof one);
  }

  Interest wanted() const {
    std::lock_guard lock(mutex_);
    return wanted_;
  }

  void tell() {
    if (changed_) changed_();
  }

  // Sets a flag that announces() reports, telling the waiting thread when it
  // changed.
  void set_flag(bool& flag, bool value) {
    {
      std::lock_guard lock(mutex_);
      if (flag == value) return;
      flag = value;
    }
    tell();
  }

  void run() {
    sys::set_thread_name("zelm-watch");
    sd_event* raw = nullptr;
    if (sd_event_new(&raw) < 0) return;
    const std::unique_ptr<sd_event, EventUnref> event(raw);
    if (sd_event_add_io(raw, nullptr, wake_.get(), EPOLLIN, on_nudge, this) < 0) return;
    session_ = open(bus::Which::session, raw);
    system_ = open(bus::Which::system, raw);
    if (session_) watch_monitor();
    if (system_) watch_system();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      if (sd_event_run(raw, UINT64_MAX) < 0) break;
      drop_lost_buses();
    }
    close(session_);
    close(system_);
  }

  static bus::Bus open(bus::Which which, sd_event* event) {
    bus::Bus connection = bus::connect(which);
    if (connection && sd_bus_attach_event(connection.get(), event, SD_EVENT_PRIORITY_NORMAL) < 0)
      return nullptr;
    return connection;
  }

  static void close(bus::Bus& connection) {
    if (!connection) return;
    sd_bus_detach_event(connection.get());
    connection.reset();
  }

  void drop_lost_buses() {
    if (session_lost_) {
      close(session_);
      session_lost_ = false;
    }
    if (system_lost_) {
      close(system_);
      system_lost_ = false;
    }
  }

  bool listen(sd_bus* connection, const char* rule, sd_bus_message_handler_t handler) {
    return sd_bus_add_match_async(connection, nullptr, rule, handler, nullptr, this) >= 0;
  }

  bool on_lost(sd_bus* connection, sd_bus_message_handler_t handler) {
    return sd_bus_match_signal_async(connection, nullptr, "org.freedesktop.DBus.Local",
                                     "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
                                     "Disconnected", handler, nullptr, this) >= 0;
  }

  // Asks the bus who owns `name`; the answer goes to `handler`.
  bool ask_owner(sd_bus* connection, const char* name, sd_bus_message_handler_t handler) {
    return sd_bus_call_method_async(connection, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetNameOwner", handler, this, "s", name) >= 0;
  }

  // The matches go out before the question, so no change of owner falls
  // between the answer and the first signal heard.
  void watch_monitor() {
    sd_bus* s = session_.get();
    if (!on_lost(s, on_session_lost) || !listen(s, monitor_owner_rule, on_monitor_owner) ||
        !listen(s, watch_fired_rule, on_watch_fired) ||
        !ask_owner(s, monitor_name, on_monitor_owner_answer)) {
      session_lost_ = true;
    }
  }

  void watch_system() {
    sd_bus* s = system_.get();
    if (!on_lost(s, on_system_lost) || !listen(s, upower_owner_rule, on_upower_owner) ||
        !listen(s, upower_changed_rule, on_upower_changed) ||
        !listen(s, logind_changed_rule, on_logind_changed) ||
        !ask_owner(s, upower_name, on_upower_owner_answer)) {
      system_lost_ = true;
    }
  }

  // A new owner of the monitor (or none): watches armed with the old one are
  // gone with it.
  void monitor_owner(std::string owner) {
    monitor_owner_ = std::move(owner);
    user_active_ = {};
    idle_ = {};
    set_flag(monitor_usable_, !monitor_owner_.empty());
    arm();
  }

  // The monitor failed a question: the waiting thread asks at its cadence
  // until the monitor has a new owner.
  void monitor_failed() {
    user_active_ = {};
    idle_ = {};
    set_flag(monitor_usable_, false);
  }

  // Only the watch thread changes the flag, so it reads it without the lock.
  bool monitor_ready() const { return monitor_usable_ && session_; }

  // A question to the monitor's owner; nothing when it cannot be made.
  bus::Message monitor_call(const char* method) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(session_.get(), &raw, monitor_owner_.c_str(), monitor_path,
                                       monitor_name, method) < 0) {
      return nullptr;
    }
    return bus::Message(raw);
  }

  bool ask_monitor(const bus::Message& call, sd_bus_message_handler_t handler) {
    return call && sd_bus_call_async(session_.get(), nullptr, call.get(), handler, this,
                                     static_cast<std::uint64_t>(bus::question_time.count()) * 1000) >= 0;
  }

  void remove_watch(std::uint32_t id) {
    const bus::Message call = monitor_call("RemoveWatch");
    // Nobody waits for the answer: a watch that fires after all only ends
    // one wait early.
    if (call && sd_bus_message_append(call.get(), "u", id) >= 0)
      (void)sd_bus_send(session_.get(), call.get(), nullptr);
  }

  // Brings the monitor's watches in line with the interest.
  void arm() {
    if (!monitor_ready()) return;
    const Interest interest = wanted();
    if (interest.input && !user_active_.id && !user_active_.asking) {
      user_active_.asking = ask_monitor(monitor_call("AddUserActiveWatch"), on_user_active_added);
      if (!user_active_.asking) monitor_failed();
    } else if (!interest.input && user_active_.id) {
      remove_watch(*user_active_.id);
      user_active_.id.reset();
    }
    if (idle_.id && interest.idle_reaches_ms != idle_.interval_ms) {
      remove_watch(*idle_.id);
      idle_.id.reset();
    }
    if (interest.idle_reaches_ms && !idle_.id && !idle_.asking) {
      idle_.interval_ms = *interest.idle_reaches_ms;
      bus::Message call = monitor_call("AddIdleWatch");
      if (call && sd_bus_message_append(call.get(), "t", idle_.interval_ms) < 0) call.reset();
      idle_.asking = ask_monitor(call, on_idle_added);
      if (!idle_.asking) monitor_failed();
    }
  }

  // The monitor's answer to a watch we asked for: true once the watch has its id; on an error the
  // monitor is set aside.
  bool adopt(sd_bus_message* reply, Armed& watch) {
    watch.asking = false;
    std::uint32_t id = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &id) < 0) {
      monitor_failed();
      return false;
    }
    watch.id = id;
    return true;
  }

  // An idle time that was reached before its watch was armed is told at
  // once; the monitor would only fire at the next idle spell.
  void check_reached() {
    if (!ask_monitor(monitor_call("GetIdletime"), on_idle_time)) monitor_failed();
  }

  static BusWatch& self(void* data) { return *static_cast<BusWatch*>(data); }

  static int on_nudge(sd_event_source*, int fd, std::uint32_t, void* data) {
    std::uint64_t count = 0;
    (void)::read(fd, &count, sizeof count);
    self(data).arm();
    return 0;
  }

  static int on_session_lost(sd_bus_message*, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    w.session_lost_ = true;
    w.monitor_owner_.clear();
    w.monitor_failed();
    return 0;
  }

  static int on_system_lost(sd_bus_message*, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    w.system_lost_ = true;
    w.set_flag(w.upower_owned_, false);
    return 0;
  }

  static int on_monitor_owner(sd_bus_message* message, void* data, sd_bus_error*) {
    if (auto owner = new_owner(message)) self(data).monitor_owner(std::move(*owner));
    return 0;
  }

  static int on_monitor_owner_answer(sd_bus_message* reply, void* data, sd_bus_error*) {
    const char* owner = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &owner) < 0)
      return 0;
    self(data).monitor_owner(owner);
    return 0;
  }

  static int on_user_active_added(sd_bus_message* reply, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    if (w.adopt(reply, w.user_active_)) w.arm();
    return 0;
  }

  static int on_idle_added(sd_bus_message* reply, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    if (w.adopt(reply, w.idle_)) {
      w.check_reached();
      w.arm();
    }
    return 0;
  }

  static int on_idle_time(sd_bus_message* reply, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    std::uint64_t ms = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "t", &ms) < 0) {
      w.monitor_failed();
      return 0;
    }
    const auto reaches = w.wanted().idle_reaches_ms;
    if (reaches && ms >= *reaches) w.tell();
    return 0;
  }

  static int on_watch_fired(sd_bus_message* message, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    const char* sender = sd_bus_message_get_sender(message);
    std::uint32_t id = 0;
    if (sender == nullptr || w.monitor_owner_ != sender || sd_bus_message_read(message, "u", &id) < 0)
      return 0;
    const Interest interest = w.wanted();
    if (w.user_active_.id == id) {
      // A user-active watch fires once and is gone.
      w.user_active_.id.reset();
      if (interest.input) w.tell();
      w.arm();
    } else if (w.idle_.id == id && interest.idle_reaches_ms == w.idle_.interval_ms) {
      w.tell();
    }
    return 0;
  }

  static int on_upower_owner(sd_bus_message* message, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    if (auto owner = new_owner(message)) w.set_flag(w.upower_owned_, !owner->empty());
    return 0;
  }

  static int on_upower_owner_answer(sd_bus_message* reply, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    w.set_flag(w.upower_owned_, !sd_bus_message_is_method_error(reply, nullptr));
    return 0;
  }

  static int on_upower_changed(sd_bus_message* message, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    if (w.wanted().power && names_property(message, "OnBattery")) w.tell();
    return 0;
  }

  // The login manager's hint matters only where GNOME's monitor does not
  // serve; it also changes without a signal (console sessions), so the
  // waiting thread still asks at its cadence and this only shortens a wait.
  static int on_logind_changed(sd_bus_message* message, void* data, sd_bus_error*) {
    BusWatch& w = self(data);
    const Interest interest = w.wanted();
    if ((interest.input || interest.idle_reaches_ms) && !w.monitor_ready() &&
        names_property(message, "IdleHint")) {
      w.tell();
    }
    return 0;
  }

  const std::function<void()> changed_;
  const WatchOptions options_;
  const sys::UniqueFd wake_;

  mutable std::mutex mutex_;
  Interest wanted_;
  bool stopping_ = false;
  bool monitor_usable_ = false;
  bool upower_owned_ = false;

  // The watch thread's own.
  bus::Bus session_;
  bus::Bus system_;
  bool session_lost_ = false;
  bool system_lost_ = false;
  std::string monitor_owner_;
  Armed user_active_;
  Armed idle_;

  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Watch>, std::string> Watch::start(std::function<void()> changed,
                                                                WatchOptions options) {
  sys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    return std::unexpected("cannot create the watch's event counter: " +
                           std::error_code(errno, std::system_category()).message());
  }
  auto watch = std::make_unique<BusWatch>(std::move(changed), std::move(options), std::move(wake));
  try {
    watch->begin();
  } catch (const std::system_error& e) {
    return std::unexpected("cannot start the watch: " + std::string(e.what()));
  }
  return watch;
}

}  // namespace zelm::platform
