#pragma once

namespace zelm::bootstrap {

// Names the calling thread, cut to what the platform keeps.
void set_current_thread_name(const char* name);

}  // namespace zelm::bootstrap
