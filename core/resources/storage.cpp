/*
 * Sums the apparent bytes under a folder: the folder's own entry, then every entry a recursive
 * walk reaches. Files with several names are counted once by device and inode, and the total stops
 * at the 64-bit maximum instead of wrapping.
 */
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "platform/sys.hpp"
#include "resources/resources.hpp"

namespace zelm::resources {

std::expected<std::uint64_t, error::SystemError> disk_usage(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  using Kind = platform::sys::EntryInfo::Kind;
  auto top = platform::sys::entry_info(folder);
  // A missing folder is zero bytes rather than a failure; any other error on the top entry is
  // returned.
  if (!top && top.error() == std::errc::no_such_file_or_directory) return 0;
  if (!top) return std::unexpected(error::system_error(top.error(), "cannot read " + folder.string()));

  std::uint64_t total = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> counted;  // files with several names, by device and inode
  const auto add = [&](const platform::sys::EntryInfo& info) {
    if (info.kind != Kind::folder && info.links > 1 && !counted.emplace(info.device, info.inode).second)
      return;
    // Saturating add: with total at max minus 10 and a size of 20, the result is the maximum, not
    // a wrapped 9.
    total = info.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + info.size;
  };
  add(*top);
  if (top->kind != Kind::folder) return total;
  std::error_code ec;
  // Links are listed, not followed; a sub-folder that cannot be opened is passed over.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (auto info = platform::sys::entry_info(it->path())) add(*info);
  }
  return total;
}

}  // namespace zelm::resources
