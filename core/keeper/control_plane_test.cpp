// The control-plane address: normalising and refusing what the owner types, and the file in the data
// folder.

#include "keeper/control_plane.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "zelm/testing/files.hpp"
#include "zelm/testing/temp_dir.hpp"

namespace zelm::keeper {
namespace {

namespace fs = std::filesystem;

// A std::string copy, so it compares directly with the strings and expected values in the tables.
const std::string default_url(default_control_plane_url);

// Messages are compared word for word, so these sentences must stay in step with the ones in
// control_plane.cpp.
ControlPlaneError bad(const char* message) { return {ControlPlaneFailure::invalid_address, message}; }

TEST(ControlPlaneUrl, NormalisesOrRefuses) {
  const char* no_scheme = "The control-plane address must start with http:// or https://.";
  const char* no_host =
      "The control-plane address must name a host, for example https://control.example.com.";
  const char* bad_host = "The control-plane address has an invalid host name.";
  const char* bad_port = "The control-plane address has an invalid port.";
  const char* spaces = "The control-plane address must not contain spaces or control characters.";
  const char* credentials = "The control-plane address must not contain a user name or password.";
  struct Row {
    const char* text;
    std::expected<std::string, ControlPlaneError> expected;
  };
  const Row rows[] = {
      // The rules the page had: trim, drop every trailing "/", nothing left means the default.
      {"https://cp.example///", "https://cp.example"},
      {"  https://cp.example/v1/ ", "https://cp.example/v1"},
      {"   ", default_url},
      {"///", default_url},
      {"", default_url},
      {"\t\xe2\x80\x83https://cp.example\n", "https://cp.example"},  // Unicode white space too
      // Accepted forms.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://CP.Example", "HTTPS://CP.Example"},
      {"https://[::1]:9443/api", "https://[::1]:9443/api"},
      {"https://cp.example?x=1#y", "https://cp.example?x=1#y"},
      {"https://b\xc3\xbc\x72o.example", "https://b\xc3\xbc\x72o.example"},
      {"https://cp.example:65535", "https://cp.example:65535"},
      // Refused.
      {"cp.example", std::unexpected(bad(no_scheme))},
      {"ftp://cp.example", std::unexpected(bad(no_scheme))},
      {"https:/cp.example", std::unexpected(bad(no_scheme))},
      {"https://", std::unexpected(bad(no_scheme))},
      {"javascript:alert(1)", std::unexpected(bad(no_scheme))},
      {"https:///path", std::unexpected(bad(no_host))},
      {"https://:443", std::unexpected(bad(no_host))},
      {"https://?q", std::unexpected(bad(no_host))},
      {"https://cp.example:0", std::unexpected(bad(bad_port))},
      {"https://cp.example:65536", std::unexpected(bad(bad_port))},
      {"https://cp.example:80x", std::unexpected(bad(bad_port))},
      {"https://cp.example:", std::unexpected(bad(bad_port))},
      {"https://[::1", std::unexpected(bad(bad_host))},
      {"https://[]", std::unexpected(bad(bad_host))},
      {"https://cp\"example", std::unexpected(bad(bad_host))},
      {"https://cp.example\\@evil", std::unexpected(bad(credentials))},
      {"https://user:pw@cp.example", std::unexpected(bad(credentials))},
      {"https://cp example", std::unexpected(bad(spaces))},
      {"https://cp.example/\x01", std::unexpected(bad(spaces))},
      {"https://cp.\xff", std::unexpected(bad("The control-plane address must be UTF-8 text."))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(normalise_control_plane_url(row.text), row.expected);
  }
  // The default must pass normalising unchanged, so an empty entry and a saved default agree with
  // what load returns.
  EXPECT_TRUE(default_url.starts_with("https://"));
  EXPECT_EQ(normalise_control_plane_url(default_url), default_url);
}

// A full round trip. A missing file gives the default, save trims and strips the slash, the file
// holds the exact JSON, its mode is owner read/write only, and the folder layout has been created.
TEST(ControlPlaneUrl, StoredInTheDataFolderOwnerOnly) {
  const zelm::testing::TempDir dir;
  const fs::path folder = dir.path() / "data";
  // The data folder does not exist yet; load only reads, so a missing folder gives the default
  // like a missing file.
  EXPECT_EQ(load_control_plane_url(folder), default_url) << "nothing stored";
  EXPECT_EQ(save_control_plane_url(folder, " https://cp.example/ "), "https://cp.example");
  EXPECT_EQ(load_control_plane_url(folder), "https://cp.example");
  // These are the exact bytes: two-space indentation and no newline after the closing brace.
  EXPECT_EQ(zelm::testing::read_file(folder / "control-plane.json"),
            "{\n  \"url\": \"https://cp.example\"\n}");
  struct stat st {};
  // Masking with 0777 keeps only the permission bits, so file-type bits do not affect the
  // comparison.
  ASSERT_EQ(::stat((folder / "control-plane.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // The logs folder can only come from ensure_layout, which shows save prepared the layout before
  // writing.
  EXPECT_TRUE(fs::is_directory(folder / "logs")) << "the folder is laid out as for the limits";

  // A refused address leaves the stored one alone.
  EXPECT_FALSE(save_control_plane_url(folder, "cp.example").has_value());
  EXPECT_EQ(load_control_plane_url(folder), "https://cp.example");
  // Saving empty text writes the default into the file; it does not delete the file.
  EXPECT_EQ(save_control_plane_url(folder, ""), default_url);
  EXPECT_EQ(load_control_plane_url(folder), default_url);
}

// Each broken file must give read_failed with the path prefix, never the default that a missing
// file would give.
TEST(ControlPlaneUrl, AFileThatCannotBeUsedIsAnErrorNotTheDefault) {
  const zelm::testing::TempDir dir;
  const fs::path path = dir.path() / "control-plane.json";
  // The expectation uses path.string(), so this relies on paths::display rendering this path the
  // same way.
  const std::string prefix = "cannot read " + path.string() + ": ";
  struct Row {
    const char* name;
    std::string content;
    std::string why;
  };
  // The first three rows fail the shape check. The hand-written address keeps normalising's
  // sentence but takes the read_failed kind. 4097 spaces is one byte over the 4096-byte cap, so
  // the file is refused before it is parsed.
  const Row rows[] = {
      {"not an object", "[]", "expected an object with the text \"url\""},
      {"no url", "{}", "expected an object with the text \"url\""},
      {"a url that is not text", R"({"url": 1})", "expected an object with the text \"url\""},
      {"a bad address written by hand", R"({"url": "cp.example"})",
       "The control-plane address must start with http:// or https://."},
      {"larger than 4 KiB", std::string(4097, ' '), "the file is larger than 4 KiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same file, and load reads it from the temporary folder itself.
    zelm::testing::write_file(path, row.content);
    EXPECT_EQ(load_control_plane_url(dir.path()),
              std::unexpected(ControlPlaneError{ControlPlaneFailure::read_failed, prefix + row.why}));
  }
  fs::remove(path);
  // The link points at a device, not a regular file; the read is expected to fail with that
  // message instead of returning content.
  fs::create_symlink("/dev/zero", path);
  EXPECT_EQ(
      load_control_plane_url(dir.path()),
      std::unexpected(ControlPlaneError{ControlPlaneFailure::read_failed, prefix + "not a regular file"}));
  // read_failed maps to the same code as an invalid address.
  EXPECT_EQ((ControlPlaneError{ControlPlaneFailure::read_failed, ""}.code()), "CONTROL_PLANE_INVALID");
}

}  // namespace
}  // namespace zelm::keeper
