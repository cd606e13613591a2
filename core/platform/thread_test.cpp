/*
 * Tests start_thread from the outside. Each test passes a body and an ended callback, and both
 * report back through shared promises. The test thread waits on the matching futures for at most
 * kWait, so a thread that never reports fails the test instead of hanging it. The first test
 * checks the thread's name, the body's captured value, and that the captures are gone before ended
 * runs. The second checks that ended still runs after the body throws.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zelm::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

TEST(StartThread, RunsTheBodyNamedAndReleasesItsCapturesBeforeEnded) {
  auto name = std::make_shared<std::promise<std::string>>();
  auto released_first = std::make_shared<std::promise<bool>>();
  auto name_seen = name->get_future();
  auto released_seen = released_first->get_future();
  auto captured = std::make_shared<int>(7);
  // The weak pointer does not keep the int alive. The lambda then holds the only shared pointer,
  // so expired() in ended is true only once the thread has released the body.
  const std::weak_ptr<int> watch = captured;

  const auto started = start_thread(
      "zelm-test",
      [captured = std::move(captured), name] {
        // Linux caps thread names at 16 bytes with the terminator, and "zelm-test" fits.
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name->set_value(std::string(buf) + " " + std::to_string(*captured));
      },
      [watch, released_first] { released_first->set_value(watch.expired()); });

  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(name_seen.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(name_seen.get(), "zelm-test 7");
  ASSERT_EQ(released_seen.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(released_seen.get());
}

TEST(StartThread, WhatEscapesTheBodyEndsOnlyTheThread) {
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_seen = ended->get_future();
  // An empty name makes spawn_thread skip naming the thread.
  const auto started = start_thread(
      {}, [] { throw std::runtime_error("escaped"); }, [ended] { ended->set_value(); });
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(ended_seen.wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace zelm::platform
