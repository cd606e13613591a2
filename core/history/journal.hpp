#pragma once

// The history file in the data folder: a header, then frames. A frame holds
// the entries of one look (or of a whole rewrite) and the counters' baseline
// as it stood after them, behind its length and a checksum, so that a frame
// a crash cut short is recognised and ignored, with anything after it. The
// file is appended to after every look and rewritten whole (through a
// sibling file and a rename) when it has grown, which also drops what the
// levels have rolled up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/ledger.hpp"
#include "history/tally.hpp"
#include "platform/sys.hpp"

namespace zelm::history {

inline constexpr const char* file_name = "work-history";
// The file's first bytes: what it is and the version of its layout.
inline constexpr std::string_view file_header = "ZELM work history 1\n";
// A file larger than this is not one of ours.
inline constexpr std::size_t max_file_bytes = 16 << 20;
// Appends past this many bytes make the next look rewrite the file.
inline constexpr std::uint64_t rewrite_after_bytes = 64 << 10;

// One frame: its entries, then the baseline when given.
[[nodiscard]] std::string encode_frame(std::span<const Entry> entries,
                                       const std::optional<Baseline>& baseline);

struct Contents {
  std::vector<Entry> entries;        // of every intact frame, in file order
  std::optional<Baseline> baseline;  // the last one stored
  std::size_t intact_bytes = 0;      // the header and the intact frames
  bool torn = false;                 // bytes after them were ignored
};

// Reads a whole file. Fails only when the bytes are not a history file at
// all (another header).
[[nodiscard]] std::expected<Contents, std::string> decode(std::string_view bytes);

// A frame to store: the whole history when the file needs a rewrite, else
// only what one look changed.
struct Write {
  std::string frame;
  bool whole = false;
};

class Journal {
 public:
  // A journal that writes nowhere (the history is then kept in memory).
  Journal() = default;

  struct Opened;
  // Reads the file at `path`. A missing file reads as empty; a file that is
  // not a history file is kept aside as "<name>.unreadable" (never deleted)
  // and the history begins anew, with a note saying so. Any other failure to
  // read is returned, and nothing is written there.
  [[nodiscard]] static std::expected<Opened, std::string> open(const std::filesystem::path& path);

  // Whether the next write must be a rewrite: nothing was written since
  // the file was read (it may end in a torn frame, and it holds what the
  // levels have rolled up since), an append failed part-way, or the appends
  // have grown past rewrite_after_bytes. Frames appended after a torn one
  // would never be read.
  [[nodiscard]] bool needs_rewrite() const {
    return writes() && (broken_ || appended_ >= rewrite_after_bytes);
  }
  // Adds a frame at the end.
  [[nodiscard]] std::expected<void, std::string> append(std::string_view frame);
  // Replaces the file with the header and this one frame.
  [[nodiscard]] std::expected<void, std::string> rewrite(std::string_view frame);
  // Appends or rewrites, as the write says.
  [[nodiscard]] std::expected<void, std::string> store(const Write& write) {
    return write.whole ? rewrite(write.frame) : append(write.frame);
  }

 private:
  explicit Journal(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] bool writes() const { return !path_.empty(); }

  std::filesystem::path path_;
  platform::sys::UniqueFd append_fd_;
  std::uint64_t appended_ = 0;
  bool broken_ = true;
};

// What to store after a change was applied to the ledger; nothing when
// there is nothing to store.
[[nodiscard]] std::optional<Write> plan_write(const Journal& journal, const Change& change,
                                              const Ledger& ledger, const Baseline& baseline);

struct Journal::Opened {
  Journal journal;
  Contents contents;
  std::optional<std::string> note;  // what was set aside, for the owner
};

}  // namespace zelm::history
