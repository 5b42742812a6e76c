// The body store: bodies kept in files within their bound and the page's budget, in the order
// their steps were handed over, from several threads through a queue smaller than the bodies.

#include "body_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_fixtures.h"

namespace skimrook {
namespace {

using test::TempDir;

// What a taken body holds.
std::string contents(const BodyStore::Stored& stored) {
  std::string out;
  if (stored.file.get() < 0) return out;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(stored.file.get(), buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

PageArchiveSettings settings_in(const TempDir& dir, long long body_bound, long long page_budget) {
  PageArchiveSettings settings;
  settings.warc_path = dir / "page.warc.gz";
  settings.max_response_bytes = body_bound;
  settings.max_page_bytes = page_budget;
  return settings;
}

TEST(BodyStore, KeepsEachBodyInOrderWithinItsBoundAndThePagesBudget) {
  TempDir dir;
  PageArchive archive(settings_in(dir, 10, 25));
  {
    BodyStore store(archive, 4);
    store.keep(1, "abcdef");
    store.keep(2, "0123");
    store.keep(1, "ghijkl");  // the body's bound is 10
    store.keep(2, "456789");
    store.keep(3, "xyz");
    store.keep(3, "XYZ");  // the page's budget of 25 is spent at the second X
    const BodyStore::Stored one = store.take(1);
    const BodyStore::Stored two = store.take(2);
    const BodyStore::Stored three = store.take(3);
    EXPECT_EQ(contents(one), "abcdefghij");
    EXPECT_EQ(one.size, 10);
    EXPECT_TRUE(one.cut);
    EXPECT_EQ(contents(two), "0123456789");
    EXPECT_FALSE(two.cut);
    EXPECT_EQ(contents(three), "xyzXY");
    EXPECT_TRUE(three.cut);
    EXPECT_EQ(archive.budget_left(), 0);
    // Steps for a body taken are ignored; a body never given bytes comes back empty.
    store.keep(1, "more");
    const BodyStore::Stored again = store.take(1);
    EXPECT_EQ(again.size, 0);
    EXPECT_LT(again.file.get(), 0);
    EXPECT_EQ(store.take(9).size, 0);
    EXPECT_EQ(store.failure(), "");
  }
  // The taken bodies keep their share of the budget.
  EXPECT_EQ(archive.budget_left(), 0);
}

TEST(BodyStore, ARestartOrADropGivesTheBudgetBack) {
  TempDir dir;
  PageArchive archive(settings_in(dir, 100, 100));
  BodyStore store(archive);
  store.keep(1, "stream's bytes");
  store.restart(1);
  store.keep(1, "whole");
  store.keep(2, "dropped");
  store.drop(2);
  store.keep(2, "after the drop");
  const BodyStore::Stored one = store.take(1);
  EXPECT_EQ(contents(one), "whole");
  EXPECT_FALSE(one.cut);
  EXPECT_EQ(store.take(2).size, 0);
  EXPECT_EQ(archive.budget_left(), 95);
}

// Bodies handed over from two threads, a few bytes at a time, through a queue of a few bytes:
// each comes out whole and in order.
TEST(BodyStore, BodiesHandedOverFasterThanTheyAreWrittenComeOutWhole) {
  TempDir dir;
  PageArchive archive(settings_in(dir, 1 << 20, 1 << 22));
  BodyStore store(archive, 64);
  const auto body_of = [](int n) {
    std::string out;
    for (int i = 0; i < 20000; ++i) out += static_cast<char>('a' + (i * n) % 26);
    return out;
  };
  const auto feed = [&](long long body) {
    const std::string bytes = body_of(static_cast<int>(body));
    for (std::size_t at = 0; at < bytes.size(); at += 7) store.keep(body, bytes.substr(at, 7));
  };
  std::thread a(feed, 1);
  std::thread b(feed, 2);
  a.join();
  b.join();
  EXPECT_TRUE(contents(store.take(1)) == body_of(1));
  EXPECT_TRUE(contents(store.take(2)) == body_of(2));
}

// A body whose file cannot be made says so, and the failure is kept.
TEST(BodyStore, ABodyThatCannotBeKeptSaysSo) {
  TempDir dir;
  std::filesystem::create_directories(dir / "gone");
  PageArchiveSettings settings = settings_in(dir, 100, 100);
  settings.warc_path = dir / "gone" / "page.warc.gz";
  PageArchive archive(settings);
  std::filesystem::remove_all(dir / "gone");
  BodyStore store(archive);
  store.keep(1, "bytes");
  const BodyStore::Stored one = store.take(1);
  EXPECT_TRUE(one.failed);
  EXPECT_EQ(one.size, 0);
  EXPECT_TRUE(store.failure().starts_with("Cannot make a file for a body")) << store.failure();
  EXPECT_EQ(archive.budget_left(), 100);
}

}  // namespace
}  // namespace skimrook
