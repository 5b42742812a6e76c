// The desktop opener's launch: the target reaches the opener as one unchanged argument (no shell),
// the opener runs detached from this process's session, input and descriptors, and is reaped.

#include "desktop_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_style.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kRecorder = SKIMROOK_BINARY_DIR "/tests/opener_recorder";

// Waits for `count` lines in the recorder's file (hang guard, not a timing check).
std::vector<Json> wait_for_records(const fs::path& file, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    std::vector<Json> records;
    std::istringstream lines(test::read_text(file));
    for (std::string line; std::getline(lines, line);) records.push_back(parse_json(line));
    if (records.size() >= count || std::chrono::steady_clock::now() > end) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class DesktopOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SKIMROOK_OPENER_RECORD", record().c_str(), 1); }
  void TearDown() override { unsetenv("SKIMROOK_OPENER_RECORD"); }
  [[nodiscard]] fs::path record() const { return dir / "opened.jsonl"; }
  TempDir dir;
};

TEST_F(DesktopOpenTest, EveryTargetArrivesAsOneUnchangedArgument) {
  const std::string marker = (dir / "ran").string();
  const std::vector<std::string> targets = {
      "http://127.0.0.1:8080/a b?q='x'&r=\"y\"",
      "https://example.test/$(touch " + marker + ")",
      "http://example.test/`touch " + marker + "`;touch " + marker,
      "http://example.test/|touch " + marker + " && echo >" + marker,
      "/srv/out/screenshots/001_page with spaces;and'quotes\".png",
      "http://example.test/line\nbreak\tand tab",
      "-not-an-option",
      "",
  };
  for (const auto& target : targets) {
    const Result<pid_t> launch = launch_opener(kRecorder, target);
    ASSERT_TRUE(launch.ok()) << launch.error();
  }
  const auto records = wait_for_records(record(), targets.size());
  ASSERT_EQ(records.size(), targets.size()) << "hang guard: the stand-in opener did not record every call";
  // The recorder appends in the order it runs; launches are not ordered among themselves.
  std::vector<std::string> seen;
  for (const auto& r : records) {
    ASSERT_EQ(r["args"].size(), 1u) << r.dump();
    seen.push_back(r["args"][0].get<std::string>());
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = targets;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(fs::exists(marker)) << "a shell ran part of a target";
}

TEST_F(DesktopOpenTest, OpenerRunsApartAndIsReaped) {
  // A descriptor without close-on-exec, as a library might leave one: the opener must not get it.
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);
  const Result<pid_t> launch = launch_opener(kRecorder, "http://127.0.0.1/");
  close(leaky[0]);
  close(leaky[1]);
  ASSERT_TRUE(launch.ok()) << launch.error();
  ASSERT_GT(launch.value(), 0);

  const auto records = wait_for_records(record(), 1);
  ASSERT_EQ(records.size(), 1u) << "hang guard: the stand-in opener never ran";
  EXPECT_EQ(records[0]["own_session"], true);
  EXPECT_EQ(records[0]["stdin_is_null"], true);
  EXPECT_EQ(records[0]["open_fds"], 4) << "0, 1, 2 and the listing's own descriptor; nothing else";

  // A finished opener that nobody waits for stays in /proc as a zombie.
  const fs::path proc = "/proc/" + std::to_string(launch.value());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(proc) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(proc)) << "hang guard: the opener's process was never reaped";
}

TEST_F(DesktopOpenTest, MissingOpenerIsReportedNotThrown) {
  const Result<pid_t> launch = launch_opener((dir / "no-such-opener").string(), "http://127.0.0.1/");
  EXPECT_FALSE(launch.ok());
  EXPECT_NE(launch.error().find("no-such-opener"), std::string::npos) << launch.error();
  EXPECT_NE(launch.error().find("No such file or directory"), std::string::npos) << launch.error();

  const Result<pid_t> by_name = launch_opener("skimrook-no-such-opener", "http://127.0.0.1/");
  EXPECT_FALSE(by_name.ok());
  EXPECT_NE(by_name.error().find("skimrook-no-such-opener"), std::string::npos) << by_name.error();
}

TEST(DesktopOpener, IsXdgOpenUnlessATestSetsAStandIn) {
  unsetenv("SKIMROOK_TEST_OPENER");
  EXPECT_EQ(desktop_opener(), "xdg-open");
  setenv("SKIMROOK_TEST_OPENER", kRecorder.c_str(), 1);
  EXPECT_EQ(desktop_opener(), kRecorder);
  setenv("SKIMROOK_TEST_OPENER", "", 1);
  EXPECT_EQ(desktop_opener(), "xdg-open");
  unsetenv("SKIMROOK_TEST_OPENER");
}

}  // namespace
}  // namespace skimrook
