// Finding the browser: the override, the search under the browsers folder, Debian's own; and a
// capture that really runs the browser the search found.

#include "browser_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture_test_support.h"
#include "record_printing.h"
#include "screenshotter.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using namespace skimrook::test;

PrivateTmpRoot tmp_root;

// Sets (or unsets, with nullopt) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file at `dir`/`relative` with `text`, executable or not.
fs::path make_file(const fs::path& dir, const std::string& relative, bool executable,
                   const std::string& text = "#!/bin/sh\nexit 0\n") {
  const fs::path p = dir / relative;
  fs::create_directories(p.parent_path());
  write_text(p, text);
  chmod(p.c_str(), executable ? 0755 : 0644);
  return p;
}

TEST(FindChromium, SearchesTheBrowsersFolderInItsOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> files;  // relative path, executable
    std::string expected;                             // relative to the folder; empty: Debian's
  };
  const std::vector<Case> cases = {
      {"chromium at the top", {{"chromium", true}}, "chromium"},
      {"chrome at the top", {{"chrome", true}}, "chrome"},
      {"chromium before chrome", {{"chrome", true}, {"chromium", true}}, "chromium"},
      {"top before a sub-folder", {{"v1/chrome", true}, {"chrome", true}}, "chrome"},
      {"chrome in a sub-folder", {{"chromium-1200/chrome", true}}, "chromium-1200/chrome"},
      {"chrome-linux in a sub-folder",
       {{"chromium-1200/chrome-linux/chrome", true}},
       "chromium-1200/chrome-linux/chrome"},
      {"chromium in a sub-folder", {{"build/chromium", true}}, "build/chromium"},
      {"chrome-linux64 in a sub-folder", {{"c/chrome-linux64/chrome", true}}, "c/chrome-linux64/chrome"},
      {"the last sub-folder by name first",
       {{"chromium-1100/chrome", true}, {"chromium-1200/chrome", true}},
       "chromium-1200/chrome"},
      {"chrome before chrome-linux in one sub-folder",
       {{"c/chrome-linux/chrome", true}, {"c/chrome", true}},
       "c/chrome"},
      {"a file that cannot run is passed over", {{"chromium", false}, {"chrome", true}}, "chrome"},
      {"a folder named chromium is passed over", {{"chromium/readme", false}}, ""},
      {"nothing there", {}, ""},
  };
  const ScopedEnv no_override(CHROMIUM_OVERRIDE_ENV, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [relative, executable] : c.files) make_file(dir.path(), relative, executable);
    const ScopedEnv browsers(BROWSERS_PATH_ENV, dir.path().string());
    const fs::path expected = c.expected.empty() ? fs::path(SYSTEM_CHROMIUM) : dir / c.expected;
    EXPECT_EQ(find_chromium(), expected);
  }
  // A folder that does not exist, or an empty setting, falls back to Debian's browser.
  for (const std::string& value : {std::string("/nonexistent/browsers"), std::string()}) {
    const ScopedEnv browsers(BROWSERS_PATH_ENV, value);
    EXPECT_EQ(find_chromium(), fs::path(SYSTEM_CHROMIUM)) << value;
  }
}

TEST(FindChromium, OverrideComesFirstAndMustRun) {
  TempDir dir;
  const fs::path found = make_file(dir.path(), "chromium", true);
  const fs::path chosen = make_file(dir.path(), "elsewhere/my-browser", true);
  const fs::path not_runnable = make_file(dir.path(), "elsewhere/plain", false);
  const ScopedEnv browsers(BROWSERS_PATH_ENV, dir.path().string());
  {
    const ScopedEnv override_env(CHROMIUM_OVERRIDE_ENV, chosen.string());
    EXPECT_EQ(find_chromium(), chosen);
  }
  {
    const ScopedEnv override_env(CHROMIUM_OVERRIDE_ENV, not_runnable.string());
    try {
      (void)find_chromium();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Chromium not found at " + not_runnable.string() + ".");
    }
  }
  const ScopedEnv no_override(CHROMIUM_OVERRIDE_ENV, std::nullopt);
  EXPECT_EQ(find_chromium(), found);
}

// The capture runs the browser found under the browsers folder: here a wrapper that notes its
// start and then runs Debian's Chromium.
TEST(FindChromium, CaptureRunsTheBrowserFoundInTheBrowsersFolder) {
  LocalServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_of_height(300, "Found"), "text/html");
  });
  server.start();
  TempDir dir;
  const fs::path marker = dir / "started";
  make_file(dir.path(), "v2/chrome-linux/chrome", true,
            "#!/bin/sh\necho started >'" + marker.string() + "'\nexec " + SYSTEM_CHROMIUM + " \"$@\"\n");
  const ScopedEnv no_override(CHROMIUM_OVERRIDE_ENV, std::nullopt);
  const ScopedEnv browsers(BROWSERS_PATH_ENV, dir.path().string());
  BrowserOptions cfg;
  cfg.settle_delay_ms = 0;
  cfg.timeout_ms = 60000;
  const PageResult r = capture_fullpage(server.url("/"), (dir / "page.png").string(), std::nullopt, cfg);
  EXPECT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.title, "Found");
  EXPECT_EQ(read_text(marker), "started\n");
  EXPECT_TRUE(wait_until_no_process_mentions(tmp_root.path().string()).empty());
}

}  // namespace
}  // namespace skimrook
