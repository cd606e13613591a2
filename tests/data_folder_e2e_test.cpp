// The data folder end to end: the real app in headless mode, under the umasks
// owners run with, leaves nothing of ours open to other users, and tightens
// what an earlier version left open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_in_mode.hpp"
#include "zelm/testing/modes.hpp"

namespace zelm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string tightened_line =
    "[zelm] made 6 entries of the data folder owner-only (an earlier version left them open to other "
    "users)\n";

class DataFolderModes : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(wait_no_process_with(home_env(), 5s), std::vector<pid_t>{}); }

  std::string home_env() const { return "HOME=" + home_.path().string(); }
  fs::path data() const { return home_.path() / "Library" / "Application Support" / "ZELM"; }

  // The app headless (the mode that also writes the address file), started under `mask`.
  std::unique_ptr<AppInMode> start(mode_t mask) {
    UmaskGuard umask(mask);
    return std::make_unique<AppInMode>(AppMode::headless, home_env());
  }

  // Ends it; what it wrote on standard error.
  static std::string stop(AppInMode& app) {
    const auto [status, err] = app.stop();
    EXPECT_EQ(status, 0);
    return err;
  }

  TempDir home_;
};

TEST_F(DataFolderModes, EverythingOfOursIsOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE(mask);
    fs::remove_all(home_.path() / "Library");
    auto app = start(mask);
    ASSERT_TRUE(app->call("savePolicy", {{"policy", {{"enabled", true}}}}).contains("ok"));
    app->run_worker({{"ENROLL_TOKEN", "one-time"}});
    // The folder, its sub-folders, the lock and socket, the address file, the limits, the launch log, the
    // worker's record and credentials.
    for (const char* entry : {"instance.lock", "instance.sock", "control-panel-url", "policy.json",
                              "worker.json", "device-key.json"}) {
      SCOPED_TRACE(entry);
      EXPECT_TRUE(fs::exists(fs::symlink_status(data() / entry)));
    }
    EXPECT_EQ(entries_not_owner_only(data()), (std::map<std::string, int>{}));
    for (const fs::path& parent :
         {home_.path() / "Library", home_.path() / "Library" / "Application Support"})
      EXPECT_EQ(mode_of(parent), 0700) << parent;
    // Nothing was there to tighten.
    EXPECT_EQ(stop(*app).find("owner-only"), std::string::npos);
  }
}

TEST_F(DataFolderModes, AnEarlierVersionsOpenFolderIsTightenedAtStartWithOneLine) {
  // As an earlier version left it under umask 022.
  for (const fs::path& folder : {data(), data() / "logs", data() / "model-cache"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  for (const fs::path& file :
       {data() / "logs" / "sidecar-1-1.log", data() / "instance.lock", data() / "device-key.json"}) {
    write_file(file, "x");
    fs::permissions(file, fs::perms(0644));
  }
  auto app = start(022);
  EXPECT_EQ(entries_not_owner_only(data()), (std::map<std::string, int>{}));
  const std::string err = stop(*app);
  EXPECT_NE(err.find(tightened_line), std::string::npos) << err;
  EXPECT_EQ(err.find("owner-only"), err.rfind("owner-only")) << err;  // one line

  // The next start has nothing left to say.
  app = start(022);
  EXPECT_EQ(stop(*app).find("owner-only"), std::string::npos);
}

}  // namespace
}  // namespace zelm::testing
