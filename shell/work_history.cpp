#include "shell/work_history.hpp"

#include <cstdio>
#include <string>

#include "history/journal.hpp"
#include "history/recorder.hpp"
#include "platform/sys.hpp"

namespace zelm::shell {

void start_work_history(AppState& state) {
  // Every worker the core starts is watched: each of its changes makes the recorder look again and goes
  // on to whoever subscribed to the workers' changes (the window's notifications).
  state.contribution.observe(
      {.on_change =
           [history = state.history.change_listener(),
            relay = state.worker_changes.listener()](const supervisor::Change& change) {
             history(change);
             relay(change);
           },
       .started = [&history = state.history](
                      const std::shared_ptr<supervisor::Supervisor>& s) { history.watch(s); }});
  // A data folder that could not be made has been reported already: the
  // history is then kept in memory only.
  if (!platform::sys::exists(state.data_folder)) return;
  history::RecorderOptions options{
      .file = state.data_folder / history::file_name,
      .report = [](const std::string& problem) { std::fprintf(stderr, "[zelm] %s\n", problem.c_str()); }};
  if (auto note = state.history.open(std::move(options))) std::fprintf(stderr, "[zelm] %s\n", note->c_str());
}

}  // namespace zelm::shell
