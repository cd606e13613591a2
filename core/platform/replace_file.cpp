// Replacing a file whole: an owner-only sibling, flushed, renamed over it.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "error/try.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"
#include "text/names.hpp"

namespace zelm::platform::sys {
namespace fs = std::filesystem;
namespace {

// Collapses a Result<void> into an error_code that is empty on success. This lets each step chain
// as `if (auto e = ...) return e;`.
std::error_code code_of(const Result<void>& done) { return done ? std::error_code() : done.error(); }

// Writes every byte into a new owner-only file (0600 whatever the umask: only the owner may read what we
// write) and, when asked, flushes them to disk.
std::error_code write_new(const fs::path& path, std::string_view bytes, bool flushed) {
  // O_EXCL makes the open fail on an existing file. A colliding name is therefore reported as a
  // write failure, never written through.
  auto f = open_private_file(path, O_WRONLY | O_EXCL);
  if (!f) return f.error();
  if (auto e = code_of(write_all(f->get(), bytes))) return e;
  if (flushed) {
    if (auto e = code_of(flush(f->get()))) return e;
  }
  // The close is checked as well: its error fails the write just like a failed write or flush.
  return code_of(close(std::move(*f)));
}

// The process id a temporary name carries ("<prefix><pid>" or "<prefix><pid>-<random>").
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name = name.substr(0, name.find('-'));
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the temporary files of replacements whose process is gone (killed while writing); one in
// flight in another process keeps its own.
void remove_leftovers(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  // The error_code overloads keep a folder that cannot be listed, or an entry that fails, from
  // throwing. The loop simply stops at the first error.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto pid = writer_of(it->path().filename().native(), prefix);
    // A file whose pid names any live process is kept. If the id was reused by another process,
    // the leftover stays until that process ends too.
    if (pid && !process_exists(*pid)) (void)remove_file(it->path());
  }
}

}  // namespace

// Each phrase ends in a space so that a path can follow it in the message.
std::string_view step_words(ReplaceStep step) {
  static constexpr text::Named<ReplaceStep> words[] = {{ReplaceStep::write, "cannot write "},
                                                       {ReplaceStep::replace, "cannot replace "},
                                                       {ReplaceStep::flush, "cannot flush "}};
  return text::name_of(words, step);
}

namespace detail {

FileOps system_file_ops() {
  return FileOps{
      .rename = [](const fs::path& from, const fs::path& to) { return code_of(sys::rename(from, to)); },
      .exists = [](const fs::path& path) { return sys::exists(path); },
      .remove_file = [](const fs::path& path) { return code_of(sys::remove_file(path)); },
  };
}

// When the first rename fails and the target does not exist, deleting it cannot help. The failure
// is then a write failure, carrying the rename's error. Otherwise the target is deleted and the
// rename tried again, and failures of either step count as replace failures.
std::expected<void, ReplaceFailure> move_into_place(const fs::path& temporary, const fs::path& target,
                                                    const FileOps& ops) {
  const std::error_code renamed = ops.rename(temporary, target);
  if (!renamed) return {};
  if (!ops.exists(target)) return std::unexpected(ReplaceFailure{ReplaceStep::write, target, renamed});
  if (const std::error_code removed = ops.remove_file(target)) {
    return std::unexpected(ReplaceFailure{ReplaceStep::replace, target, removed});
  }
  if (const std::error_code again = ops.rename(temporary, target)) {
    return std::unexpected(ReplaceFailure{ReplaceStep::replace, target, again});
  }
  return {};
}

}  // namespace detail

std::expected<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view bytes,
                                                 ReplaceOptions options) {
  // A bare file name has an empty parent, so its folder is the current one.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = target.filename().native() + ".tmp-";
  remove_leftovers(folder, prefix);
  // The temporary name carries our pid, so remove_leftovers in another process can tell whether
  // this writer still lives. For example, "notes.txt" written by pid 4242 starts
  // "notes.txt.tmp-4242-".
  auto name = random_name(prefix + std::to_string(::getpid()) + "-");
  if (!name) return std::unexpected(ReplaceFailure{ReplaceStep::write, folder / prefix, name.error()});
  const fs::path temporary = folder / *name;
  if (const std::error_code written = write_new(temporary, bytes, options.flush)) {
    (void)remove_file(temporary);
    return std::unexpected(ReplaceFailure{ReplaceStep::write, temporary, written});
  }
  if (auto moved = detail::move_into_place(temporary, target, detail::system_file_ops()); !moved) {
    return moved;
  }
  // Without flush, the folder is not flushed either. With flush, the folder is flushed only after
  // the rename has succeeded.
  if (!options.flush) return {};
  if (auto flushed = flush_folder(folder); !flushed) {
    return std::unexpected(ReplaceFailure{ReplaceStep::flush, folder, flushed.error()});
  }
  return {};
}

Result<fs::path> write_new_file(const fs::path& folder, std::string_view name, std::string_view bytes) {
  // Names that are empty, ".", ".." or contain '/' are refused, so the file always lands directly
  // inside `folder`.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::string prefix = ".new-file.tmp-";
  remove_leftovers(folder, prefix);
  auto temporary_name = ZELM_TRY(random_name(prefix + std::to_string(::getpid()) + "-"));
  const fs::path temporary = folder / temporary_name;
  if (const std::error_code written = write_new(temporary, bytes, true)) {
    (void)remove_file(temporary);
    return std::unexpected(written);
  }
  const fs::path plain(name);
  const std::string stem = plain.stem().string();
  const std::string extension = plain.extension().string();
  std::error_code failed = std::make_error_code(std::errc::file_exists);
  // The loop tries `name`, then "stem (n)extension" for n up to 9999; for example, "report.pdf"
  // then "report (1).pdf". link fails with file_exists on a taken name, so no existing file is
  // ever overwritten. Any other error ends the search.
  for (int n = 0; n <= 9999; ++n) {
    const fs::path target =
        folder / (n == 0 ? std::string(name) : stem + " (" + std::to_string(n) + ")" + extension);
    const auto linked = link(temporary, target);
    if (linked) {
      (void)remove_file(temporary);
      (void)flush_folder(folder);
      return target;
    }
    failed = linked.error();
    if (failed != std::errc::file_exists) break;
  }
  (void)remove_file(temporary);
  // If all 10000 names are taken, this is file_exists. Otherwise it is the error of the link that
  // ended the search.
  return std::unexpected(failed);
}

}  // namespace zelm::platform::sys
