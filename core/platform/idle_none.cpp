#include "platform/idle.hpp"

namespace zelm::platform {

// This platform offers no idle time: a policy that asks for idle time then
// refuses with the "cannot determine machine idle time" message.
IdleSample idle_sample() { return {}; }

}  // namespace zelm::platform
