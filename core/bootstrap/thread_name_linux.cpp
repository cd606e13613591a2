#include <pthread.h>

#include <cerrno>
#include <string>

#include "bootstrap/thread_name.hpp"

namespace zelm::bootstrap {

void set_current_thread_name(const char* name) {
  if (pthread_setname_np(pthread_self(), name) == ERANGE) {
    // The kernel keeps at most 15 bytes of a thread's name.
    const std::string cut = std::string(name).substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
  }
}

}  // namespace zelm::bootstrap
