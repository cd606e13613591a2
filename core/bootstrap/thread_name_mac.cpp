/*
 * Names the calling thread; on macOS this call takes only the name.
 */
#include <pthread.h>

#include "bootstrap/thread_name.hpp"

namespace zelm::bootstrap {

void set_current_thread_name(const char* name) { pthread_setname_np(name); }

}  // namespace zelm::bootstrap
