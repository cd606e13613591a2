#pragma once

// Starting the work history with the app: its file in the data folder, and
// problems with it reported on standard error.

#include "shell/app_state.hpp"

namespace zelm::shell {

// Watches every worker the core starts, for the history and for the
// subscriber of the workers' changes, and opens the history file in the
// state's data folder, when the folder exists. A running worker is read once
// a minute, on each of its changes and before each history request.
void start_work_history(AppState& state);

}  // namespace zelm::shell
