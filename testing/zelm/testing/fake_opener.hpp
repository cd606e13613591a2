#pragma once

// A stand-in for the desktop's opener: an `xdg-open` alone on PATH (for as long as the fake lives) that
// writes each argument it was given on a line of its own into a pipe the test reads with a deadline.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "zelm/testing/env_guard.hpp"
#include "zelm/testing/files.hpp"
#include "zelm/testing/helper_process.hpp"

namespace zelm::testing {

class FakeOpener {
 public:
  // Its files go into `scratch`, a folder of the test's.
  explicit FakeOpener(const std::filesystem::path& scratch) : bin_(scratch / "opener-bin") {
    const std::filesystem::path said = scratch / "opener-said";
    std::filesystem::create_directory(bin_);
    if (::mkfifo(said.c_str(), 0600) != 0) return;
    write_file(bin_ / "xdg-open",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + said.string() + "'\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    env_.set("PATH", bin_.string());
    fd_ = ::open(said.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;
  ~FakeOpener() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool ready() const { return fd_ >= 0; }

  // What the opener was given, up to `bytes` bytes, waiting at most 10 s for them.
  [[nodiscard]] std::string said(std::size_t bytes) const {
    return read_output(fd_, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  // PATH names a folder with no opener in it.
  void remove() { env_.set("PATH", (bin_ / "none").string()); }

 private:
  std::filesystem::path bin_;
  EnvGuard env_;
  int fd_ = -1;
};

}  // namespace zelm::testing
