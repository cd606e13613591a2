#include "app_state.hpp"

namespace zelm::shell {

void run_exit_handler(AppState& /*state*/) {}

}  // namespace zelm::shell
