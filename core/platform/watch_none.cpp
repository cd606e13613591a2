// A platform whose services announce nothing: the waiting thread asks at its
// cadence.

#include "platform/watch.hpp"

namespace zelm::platform {
namespace {

class Silent final : public Watch {
 public:
  Announces announces() const override { return {}; }
  void want(const Interest&) override {}
};

}  // namespace

std::expected<std::unique_ptr<Watch>, std::string> Watch::start(std::function<void()>, WatchOptions) {
  return std::make_unique<Silent>();
}

}  // namespace zelm::platform
