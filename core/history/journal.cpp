/*
 * Turns ledger entries and a baseline into checksummed frames, reads a whole file of frames back,
 * and keeps that file on disk. encode_frame builds each payload as tagged records of varints and
 * puts the payload's length and CRC-32 in front. decode walks the frames after the header with a
 * Reader and stops at the first frame that is short, fails its checksum or does not parse.
 * Journal::open reads the file once and sets aside what is not a history. After that, plan_write
 * chooses between rewriting the whole ledger and appending one change, and Journal::store carries
 * out that choice. An opened Journal starts out needing a rewrite, so its first store replaces the
 * file.
 */
#include "history/journal.hpp"

#include <fcntl.h>
#include <zlib.h>

#include <bit>
#include <system_error>
#include <utility>

#include "paths/paths.hpp"
#include "platform/files.hpp"

namespace zelm::history {
namespace {

namespace sys = platform::sys;

// Record tags at the start of each payload record. The three bucket tags are consecutive, so
// encode adds the Level to minute_bucket and read_payload subtracts minute_bucket to get the Level
// back.
enum Tag : unsigned char { minute_bucket = 1, hour_bucket = 2, day_bucket = 3, baseline_tag = 4 };

// The fields of a bucket in their order in a frame; a mask bit says which follow.
constexpr std::size_t field_count = 3 + activity_count + 1;

// Maps a field index to its member in frame order: 0 is earned units, 1 jobs, 2 tokens, then one
// slot per activity, and the last index is restarts. The mutable twin below must keep the same
// order, or decoded values land in the wrong member.
std::uint64_t field(const Totals& t, std::size_t i) {
  if (i == 0) return t.earned_units;
  if (i == 1) return t.jobs;
  if (i == 2) return t.tokens;
  if (i < 3 + activity_count) return t.ms[i - 3];
  return t.restarts;
}

std::uint64_t& field(Totals& t, std::size_t i) {
  if (i == 0) return t.earned_units;
  if (i == 1) return t.jobs;
  if (i == 2) return t.tokens;
  if (i < 3 + activity_count) return t.ms[i - 3];
  return t.restarts;
}

// Little-endian base-128: seven bits per byte, with the high bit set while more bytes follow. For
// 300 it writes 0xAC then 0x02; a full 64-bit value takes ten bytes.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Maps signed to unsigned so that small magnitudes stay short: 0→0, -1→1, 1→2, -2→3. unzigzag
// undoes this by xoring the shifted value with all ones when the low bit is set, so 1 becomes -1.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

// Little-endian, lowest byte first, matching Reader::u32.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t checksum(std::string_view bytes) {
  // zlib takes at most 4 GiB at a time; a frame is far below max_file_bytes.
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Reads what a frame holds; every read fails once past the end.
class Reader {
 public:
  // The Reader holds only a view, so the bytes must outlive it. at_ only moves forward and never
  // passes the end.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }
  [[nodiscard]] std::optional<unsigned char> byte() {
    if (done()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  // Example: the bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300.
  [[nodiscard]] std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const auto b = byte();
      if (!b) return std::nullopt;
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (shift == 63 && *b > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::uint32_t> u32() {
    // The remaining count is compared rather than at_ + 4; since at_ never exceeds the size, the
    // subtraction cannot wrap.
    if (bytes_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at_++])) << (8 * i);
    return v;
  }
  // Returns a view into the same bytes, not a copy, and consumes nothing when fewer than n bytes
  // remain.
  [[nodiscard]] std::optional<std::string_view> take(std::size_t n) {
    if (bytes_.size() - at_ < n) return std::nullopt;
    const std::string_view out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  [[nodiscard]] std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The entries and baseline of one frame's payload; nothing when it does not read whole.
bool read_payload(std::string_view payload, std::vector<Entry>& entries, std::optional<Baseline>& baseline) {
  // Each record starts with a tag byte, and done() is checked first so that reading the tag cannot
  // fail. A bucket record holds a zigzagged start, a field mask and one varint per set bit. A
  // baseline record holds a three-bit mask and the values it marks present. An unknown tag, a mask
  // with bits beyond its fields, or a value cut short rejects the whole payload. A later baseline
  // record in the same payload overwrites an earlier one.
  Reader in(payload);
  while (!in.done()) {
    const auto tag = in.byte();
    if (*tag >= minute_bucket && *tag <= day_bucket) {
      Entry entry{.level = static_cast<Level>(*tag - minute_bucket), .start_ms = 0, .totals = {}};
      const auto start = in.varint();
      const auto mask = in.varint();
      // The mask may use only the low field_count bits; any higher bit is refused.
      if (!start || !mask || *mask >> field_count != 0) return false;
      entry.start_ms = unzigzag(*start);
      for (std::size_t i = 0; i < field_count; ++i) {
        if ((*mask >> i & 1) == 0) continue;
        const auto v = in.varint();
        if (!v) return false;
        field(entry.totals, i) = *v;
      }
      entries.push_back(entry);
    } else if (*tag == baseline_tag) {
      const auto mask = in.varint();
      if (!mask || *mask >> 3 != 0) return false;
      Baseline b;
      std::optional<std::uint64_t> v;
      if (*mask & 1) {
        if (!(v = in.varint())) return false;
        b.earned_units = unzigzag(*v);
      }
      if (*mask & 2) {
        if (!(v = in.varint())) return false;
        b.jobs = *v;
      }
      if (*mask & 4) {
        if (!(v = in.varint())) return false;
        b.tokens = *v;
      }
      baseline = b;
    } else {
      return false;
    }
  }
  return true;
}

std::string text_of(const std::filesystem::path& path) { return paths::display(path); }

}  // namespace

// Example: an entry whose totals hold only tokens = 128 becomes the tag, the zigzagged start, mask
// 0x04, then 0x80 0x01; zero fields cost nothing. A baseline member is written whenever it is
// engaged, even when it holds zero, so an engaged 0 reads back engaged.
std::string encode_frame(std::span<const Entry> entries, const std::optional<Baseline>& baseline) {
  std::string payload;
  for (const Entry& e : entries) {
    payload.push_back(static_cast<char>(minute_bucket + static_cast<unsigned char>(e.level)));
    put_varint(payload, zigzag(e.start_ms));
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < field_count; ++i)
      mask |= static_cast<std::uint64_t>(field(e.totals, i) != 0) << i;
    put_varint(payload, mask);
    for (std::size_t i = 0; i < field_count; ++i) {
      if (field(e.totals, i) != 0) put_varint(payload, field(e.totals, i));
    }
  }
  if (baseline) {
    payload.push_back(static_cast<char>(baseline_tag));
    put_varint(payload, (baseline->earned_units ? 1u : 0u) | (baseline->jobs ? 2u : 0u) |
                            (baseline->tokens ? 4u : 0u));
    if (baseline->earned_units) put_varint(payload, zigzag(*baseline->earned_units));
    if (baseline->jobs) put_varint(payload, *baseline->jobs);
    if (baseline->tokens) put_varint(payload, *baseline->tokens);
  }
  // The frame is the 4-byte payload length, the 4-byte CRC of the payload, then the payload
  // itself; the 8 reserved extra bytes are those two words.
  std::string frame;
  frame.reserve(payload.size() + 8);
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  put_u32(frame, checksum(payload));
  frame += payload;
  return frame;
}

// Only a wrong header makes decoding fail. Damage after the header is reported through torn and
// intact_bytes, and every frame before it is kept. A frame's entries go into scratch vectors and
// join the result only after the whole payload has parsed, so a frame that fails halfway adds
// nothing. intact_bytes advances past each good frame and includes the header.
std::expected<Contents, std::string> decode(std::string_view bytes) {
  if (!bytes.starts_with(file_header)) return std::unexpected(std::string("not a work history file"));
  Contents out;
  Reader in(bytes.substr(file_header.size()));
  out.intact_bytes = file_header.size();
  while (!in.done()) {
    const auto length = in.u32();
    const auto sum = in.u32();
    // Fewer than eight bytes left, or a length longer than what remains, yields no payload, and
    // that counts as torn.
    const auto payload = length && sum ? in.take(*length) : std::nullopt;
    std::vector<Entry> entries;
    std::optional<Baseline> baseline;
    if (!payload || checksum(*payload) != *sum || !read_payload(*payload, entries, baseline)) {
      out.torn = true;
      break;
    }
    out.entries.insert(out.entries.end(), entries.begin(), entries.end());
    // A frame without a baseline leaves the previous one in place, so the last stored baseline
    // wins.
    if (baseline) out.baseline = baseline;
    out.intact_bytes = file_header.size() + in.at();
  }
  return out;
}

std::optional<Write> plan_write(const Journal& journal, const Change& change, const Ledger& ledger,
                                const Baseline& baseline) {
  // A needed rewrite takes precedence and writes even when the change is empty. Otherwise only the
  // change's own entries and baseline are appended.
  if (journal.needs_rewrite()) return Write{encode_frame(ledger.entries(), baseline), true};
  if (change.empty()) return std::nullopt;
  return Write{encode_frame(change.entries, change.baseline), false};
}

// A missing file returns at once with empty contents. A file too large to read, or one that decode
// refuses, is renamed to "<path>.unreadable", and an empty history is returned with a note. Any
// other read error is returned and nothing is renamed. A torn file is not set aside: decode
// accepts it, and the journal's first store rewrites it.
std::expected<Journal::Opened, std::string> Journal::open(const std::filesystem::path& path) {
  Opened opened{.journal = Journal(path), .contents = {}, .note = std::nullopt};
  auto bytes = sys::read_file(path, max_file_bytes);
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return opened;
  std::optional<std::string> unreadable;
  if (!bytes && bytes.error() == std::errc::file_too_large) unreadable = "larger than a work history can be";
  if (!bytes && !unreadable)
    return std::unexpected("cannot read " + text_of(path) + ": " + bytes.error().message());
  if (bytes) {
    auto contents = decode(*bytes);
    if (contents) {
      opened.contents = std::move(*contents);
      return opened;
    }
    unreadable = contents.error();
  }
  std::filesystem::path aside = path;
  aside += ".unreadable";
  if (auto moved = sys::rename(path, aside); !moved) {
    return std::unexpected("cannot set " + text_of(path) + " aside: " + moved.error().message());
  }
  // unreadable is always set here, because the missing-file path, the other-error path and a
  // successful decode have all returned earlier.
  opened.note = text_of(path) + " is " + *unreadable + "; it was kept as " + text_of(aside) +
                " and a new history begun";
  return opened;
}

std::expected<void, std::string> Journal::append(std::string_view frame) {
  if (!writes()) return {};
  // The descriptor is opened on the first append and then kept. O_APPEND makes each write land at
  // the file's current end.
  if (!append_fd_.valid()) {
    // Never created here: frames without the header before them would not be read.
    auto fd = sys::open_file(path_, O_WRONLY | O_APPEND);
    if (!fd) {
      // Marking the journal broken makes the next plan a rewrite, which recreates the file with
      // its header.
      broken_ = true;
      return std::unexpected("cannot open " + text_of(path_) + ": " + fd.error().message());
    }
    append_fd_ = std::move(*fd);
  }
  if (auto written = sys::write_all(append_fd_.get(), frame); !written) {
    // A write cut short may leave a torn frame: the next write replaces the file.
    append_fd_.reset();
    broken_ = true;
    return std::unexpected("cannot write " + text_of(path_) + ": " + written.error().message());
  }
  // Counts the bytes appended since the last rewrite; needs_rewrite compares this count with
  // rewrite_after_bytes.
  appended_ += frame.size();
  return {};
}

std::expected<void, std::string> Journal::rewrite(std::string_view frame) {
  if (!writes()) return {};
  // The open descriptor would still refer to the file being replaced, so it is closed here and the
  // next append reopens the new file.
  append_fd_.reset();
  std::string whole(file_header);
  whole += frame;
  if (auto replaced = sys::replace_file(path_, whole); !replaced) {
    return std::unexpected(std::string(sys::step_words(replaced.error().step)) +
                           text_of(replaced.error().path) + ": " + replaced.error().error.message());
  }
  // The file now holds only the header and this frame, so the append count starts again from zero
  // and the journal is no longer broken.
  appended_ = 0;
  broken_ = false;
  return {};
}

}  // namespace zelm::history
