#pragma once

// A /proc-style tree in a scratch folder, for the resource readings: process
// folders with their stat line and fdinfo files, and the uptime file, written
// as the kernel writes them (or as a hostile source would).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "zelm/testing/files.hpp"

namespace zelm::testing {

class FakeProc {
 public:
  explicit FakeProc(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  struct Process {
    std::uint32_t pid = 0;
    std::uint32_t parent = 1;
    std::uint64_t user_ticks = 0;
    std::uint64_t system_ticks = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t rss_kib = 0;
    std::string command = "ravilo-worker";
  };

  // The stat line of stat(5), all 52 fields.
  static std::string stat_line(const Process& p) {
    return std::to_string(p.pid) + " (" + p.command + ") S " + std::to_string(p.parent) + " " +
           std::to_string(p.pid) + " " + std::to_string(p.pid) + " 0 -1 4194304 812 0 3 0 " +
           std::to_string(p.user_ticks) + " " + std::to_string(p.system_ticks) + " 0 0 20 0 4 0 " +
           std::to_string(p.start_ticks) + " 987654321 " + std::to_string(p.rss_kib / 4) +
           " 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  }

  // Its stat line, and its status file with the resident memory.
  void process(const Process& p) {
    stat(p.pid, stat_line(p));
    write_file(folder(p.pid) / "status", "Name:\t" + p.command + "\nState:\tS (sleeping)\nPid:\t" +
                                             std::to_string(p.pid) + "\nVmRSS:\t" +
                                             std::to_string(p.rss_kib) + " kB\nThreads:\t4\n");
  }

  // Any text as a process's stat file.
  void stat(std::uint32_t pid, const std::string& text) {
    std::filesystem::create_directories(folder(pid) / "fdinfo");
    write_file(folder(pid) / "stat", text);
  }

  void fdinfo(std::uint32_t pid, int fd, const std::string& text) {
    std::filesystem::create_directories(folder(pid) / "fdinfo");
    write_file(folder(pid) / "fdinfo" / std::to_string(fd), text);
  }

  // A FIFO in place of an fdinfo file: a plain open would wait for a writer for ever.
  void fdinfo_fifo(std::uint32_t pid, int fd) {
    std::filesystem::create_directories(folder(pid) / "fdinfo");
    ::mkfifo((folder(pid) / "fdinfo" / std::to_string(fd)).c_str(), 0600);
  }

  void uptime(const std::string& text) { write_file(root_ / "uptime", text); }

  // What amdgpu writes for a client holding `vram_kib` KiB of VRAM.
  static std::string amdgpu_fdinfo(int client_id, std::uint64_t vram_kib) {
    return "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1234\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00."
           "0\n"
           "drm-client-id:\t" +
           std::to_string(client_id) + "\ndrm-memory-vram:\t" + std::to_string(vram_kib) +
           " KiB\ndrm-memory-gtt:\t2048 KiB\ndrm-memory-cpu:\t0 KiB\ndrm-engine-gfx:\t1234567 ns\n";
  }

 private:
  std::filesystem::path folder(std::uint32_t pid) const { return root_ / std::to_string(pid); }

  std::filesystem::path root_;
};

}  // namespace zelm::testing
