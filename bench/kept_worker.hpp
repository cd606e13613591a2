#pragma once

// The stand-in worker under the keeper of the limits, as the keeper's
// benchmarks start it.

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "keeper/keeper.hpp"
#include "zelm/testing/bench.hpp"
#include "zelm/testing/worker_fixture.hpp"

namespace zelm::bench {

// Under `policy`, with its data folder inside `folder`; the gate that starts
// it judges `idle` as the idle time, and `moment` when one is given.
inline supervisor::Config kept_worker(const std::filesystem::path& folder, policy::Policy policy,
                                      policy::IdleReading idle,
                                      std::optional<policy::LocalMoment> moment = std::nullopt) {
  supervisor::Config c;
  c.data_folder = folder / "data";
  c.program = zelm::testing::worker_program();
  c.policy = std::move(policy);
  c.moment_override = moment;
  c.idle_source = policy::FixedIdle{idle};
  return c;
}

// Started under the keeper, or the benchmark ends saying why.
inline std::shared_ptr<supervisor::Supervisor> spawn_kept(keeper::Keeper& k, supervisor::Config c) {
  auto s = k.spawn(std::move(c));
  if (!s) zelm::testing::die("spawn failed: " + s.error().message);
  return *s;
}

}  // namespace zelm::bench
