#pragma once

// Starting the work history with the app: its file in the data folder, and
// problems with it reported on standard error.

#include "shell/app_state.hpp"

namespace zelm::shell {

// Watches every worker the core starts, for the history and for the
// subscriber of the workers' changes, and opens the history file in the
// state's data folder, when the folder exists. The environment
// variable ZELM_HISTORY_CADENCE_MS (a test hook, unset in normal use) sets
// how often a running worker is read instead of once a minute.
void start_work_history(AppState& state);

}  // namespace zelm::shell
