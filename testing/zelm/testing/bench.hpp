#pragma once

// Small pieces every benchmark main needs: giving up with a reason, a
// monotonic clock reading, the median of a run's samples, and keeping a
// latency comparison on one CPU.

#include <errno.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelm::testing {

// Prints "<program>: <why>" and ends the benchmark with status 1.
[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// The monotonic clock in nanoseconds.
inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Keeps this process, the threads it starts from now on and the processes it
// spawns on the CPU it runs on now. On a virtual machine a wake-up that crosses
// CPUs can cost tens of microseconds, and which threads end up apart changes
// from run to run: a latency compared with a reference would measure that
// placement. On one CPU every side pays the same. Call it first in main.
inline void pin_to_one_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) die("cannot keep the benchmark on one CPU");
}

}  // namespace zelm::testing
