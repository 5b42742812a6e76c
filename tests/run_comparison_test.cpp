// The earlier run chosen from a logs folder, and two runs' pages matched and compared.

#include "run_comparison.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "changes_report.h"
#include "json_style.h"
#include "screenshot_diff.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

PageResult page(const std::string& url, PageStatus status, const std::string& screenshot = "") {
  PageResult p = make_page_result(url, screenshot);
  p.status = status;
  p.url_final = url;
  p.title = "Title of " + url;
  if (status == PageStatus::stopped) p = make_stopped_page(url, screenshot);
  return p;
}

RunRecord record(const std::string& id, const std::string& url, std::vector<PageResult> pages,
                 std::vector<std::string> errors = {}) {
  RunSettings settings;
  settings.url = url;
  RunRecord r = make_run_record(id, "2026-01-01T10:00:00+00:00", settings);
  r.pages = std::move(pages);
  r.errors = std::move(errors);
  return r;
}

// A run's log in `logs`, with its hash list unless told otherwise, under `name` when given.
void write_log(const fs::path& logs, const RunRecord& r, bool hash_list = true, const std::string& name = "") {
  write_text(logs / (name.empty() ? "run_" + r.run_id + ".json" : name), dump_json(to_json(r)));
  if (hash_list) write_text(logs / ("run_" + r.run_id + ".sha256"), "");
}

constexpr const char* kUrl = "http://127.0.0.1:8000/start";

TEST(EarlierRun, TheNewestFittingRunIsChosen) {
  const std::vector<PageResult> good = {page(kUrl, PageStatus::success)};
  struct Case {
    const char* name;
    std::vector<RunRecord> runs;
    std::vector<bool> hash_lists;  // per run; missing entries are true
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"newest of two",
       {record("2026-01-01_100000", kUrl, good), record("2026-01-02_090000", kUrl, good)},
       {},
       "2026-01-02_090000"},
      {"a stopped run is skipped",
       {record("2026-01-01_100000", kUrl, good), record("2026-01-02_090000", kUrl, good, {"Run stopped by user."})},
       {},
       "2026-01-01_100000"},
      {"a run with a stopped page is skipped",
       {record("2026-01-01_100000", kUrl, good),
        record("2026-01-02_090000", kUrl, {page(kUrl, PageStatus::success), page(kUrl, PageStatus::stopped)})},
       {},
       "2026-01-01_100000"},
      {"a run without a captured page is skipped",
       {record("2026-01-01_100000", kUrl, good), record("2026-01-02_090000", kUrl, {page(kUrl, PageStatus::error)}),
        record("2026-01-03_090000", kUrl, {}, {"No pages were discovered from the starting URL."})},
       {},
       "2026-01-01_100000"},
      {"another start URL is skipped",
       {record("2026-01-01_100000", kUrl, good), record("2026-01-02_090000", "http://127.0.0.1:8000/other", good)},
       {},
       "2026-01-01_100000"},
      {"the same start URL written otherwise fits",
       {record("2026-01-01_100000", kUrl, good), record("2026-01-02_090000", "HTTP://127.0.0.1:8000/start#top", good)},
       {},
       "2026-01-02_090000"},
      {"a run without its hash list is skipped",
       {record("2026-01-01_100000", kUrl, good), record("2026-01-02_090000", kUrl, good)},
       {true, false},
       "2026-01-01_100000"},
      {"this run itself is never chosen", {record("2026-01-05_000000", kUrl, good)}, {}, std::nullopt},
      {"nothing fits", {record("2026-01-01_100000", "http://127.0.0.1:8000/other", good)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir logs;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      write_log(logs.path(), c.runs[i], i < c.hash_lists.size() ? c.hash_lists[i] : true);
    }
    const std::optional<EarlierRun> earlier = find_earlier_run(logs.path(), "2026-01-05_000000", kUrl);
    ASSERT_EQ(earlier.has_value(), c.chosen.has_value());
    if (!earlier) continue;
    EXPECT_EQ(earlier->record.run_id, *c.chosen);
    EXPECT_EQ(earlier->log, logs.path() / ("run_" + *c.chosen + ".json"));
  }
}

// Only files named run_<id>.json count: a changes record, a renamed copy or a log that does not
// read are passed over.
TEST(EarlierRun, OnlyRunLogsCount) {
  const TempDir logs;
  const std::vector<PageResult> good = {page(kUrl, PageStatus::success)};
  write_log(logs.path(), record("2026-01-01_100000", kUrl, good));
  const RunRecord newer = record("2026-01-02_090000", kUrl, good);
  write_log(logs.path(), newer, true, "run_2026-01-02_090000.changes.json");
  write_log(logs.path(), newer, true, "run_2026-01-02_090000.json.bak");
  write_log(logs.path(), newer, true, "run_latest.json");
  write_text(logs / "run_2026-01-03_090000.json", "{\"run_id\": ");
  write_text(logs / "run_2026-01-03_090000.sha256", "");
  const std::optional<EarlierRun> earlier = find_earlier_run(logs.path(), "2026-01-05_000000", kUrl);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->record.run_id, "2026-01-01_100000");
  EXPECT_FALSE(find_earlier_run(logs / "missing", "2026-01-05_000000", kUrl));
}

TEST(EarlierRun, ALogReadsBackAsItsRecord) {
  const TempDir logs;
  RunRecord r = record("2026-01-01_100000", kUrl, {page(kUrl, PageStatus::success, "/x/1.png")}, {"one"});
  r.pages[0].depth = 0;
  write_log(logs.path(), r);
  const std::optional<RunRecord> read = read_run_log(logs / "run_2026-01-01_100000.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->run_id, r.run_id);
  EXPECT_EQ(read->settings.url, kUrl);
  EXPECT_EQ(read->pages, r.pages);
  EXPECT_EQ(read->errors, r.errors);
  EXPECT_FALSE(read_run_log(logs / "missing.json"));
  write_text(logs / "list.json", "[]");
  EXPECT_FALSE(read_run_log(logs / "list.json"));
}

// Pages without pictures to compare: matched by URL (the query counts, the fragment does not),
// compared on status and final URL only, in the order of the run each comes from.
TEST(CompareRuns, PagesAreMatchedByTheUrlTheyAskedFor) {
  const std::string a = "http://h.test/a";
  PageResult moved = page("http://h.test/moved", PageStatus::success);
  PageResult moved_now = moved;
  moved_now.url_final = "http://h.test/elsewhere";
  moved_now.title = "Another title";  // not compared: there are no pictures
  PageResult failing = page("http://h.test/failing", PageStatus::success);
  PageResult failed = page("http://h.test/failing", PageStatus::error);
  failed.url_final = std::nullopt;
  const RunRecord before = record("2026-01-01_100000", a,
                                  {page(a, PageStatus::success), page("http://h.test/gone", PageStatus::success), moved,
                                   failing, page("http://h.test/q?x=1", PageStatus::success)});
  PageResult start_again = page(a + "#part", PageStatus::success);
  start_again.url_final = a;
  const RunRecord after = record("2026-01-02_100000", a,
                                 {start_again, page("http://h.test/q?x=2", PageStatus::success), moved_now, failed,
                                  page("http://h.test/new", PageStatus::success), page(a, PageStatus::error)});
  const RunChanges changes = compare_runs(before, after, RunTexts{});
  EXPECT_EQ(changes.run_id, "2026-01-02_100000");
  EXPECT_EQ(changes.compared_with, "2026-01-01_100000");
  ASSERT_EQ(changes.added.size(), 2U);
  EXPECT_EQ(changes.added[0].url, "http://h.test/q?x=2");
  EXPECT_EQ(changes.added[1].url, "http://h.test/new");
  ASSERT_EQ(changes.removed.size(), 2U);
  EXPECT_EQ(changes.removed[0].url, "http://h.test/gone");
  EXPECT_EQ(changes.removed[1].url, "http://h.test/q?x=1");
  ASSERT_EQ(changes.changed.size(), 2U);
  EXPECT_EQ(changes.changed[0].url, "http://h.test/moved");
  EXPECT_EQ(changes.changed[0].what, (std::vector<std::string>{"url_final"}));
  EXPECT_EQ(changes.changed[1].what, (std::vector<std::string>{"status", "url_final"}));
  for (const PageChange& change : changes.changed) {
    EXPECT_FALSE(change.changed_fraction);
    EXPECT_TRUE(change.regions.empty());
    EXPECT_FALSE(change.text_added);
    EXPECT_FALSE(change.text_removed);
  }
  // The start page, asked for twice in the later run, counts once, as first recorded.
  EXPECT_EQ(changes.unchanged, 1);
}

// What is the same is known without the work of comparing it: screenshots of the same bytes are
// never decoded (a pair whose decoding fails shows it: it comes out unchanged, where a decode would
// have left the picture not compared), equal texts are not diffed, and what differs is still
// found. However many threads compare the pages, the result is the same, in the later run's order.
TEST(CompareRuns, WhatIsTheSameIsNeverDecodedAndTheRestIsComparedSideBySide) {
  const TempDir dir;
  const auto convert = [](const std::string& args, const fs::path& out) {
    const std::string command = "convert " + args + " " + test::shell_quote("png:" + out.string());
    ASSERT_EQ(test::run_command(command).exit_code, 0) << command;
  };
  convert("-size 240x720 gradient:white-steelblue -fill '#802020' -draw 'rectangle 20,40 200,90'", dir / "page.png");
  convert(test::shell_quote((dir / "page.png").string()) + " -fill black -draw 'rectangle 60,400 140,480'",
          dir / "page_changed.png");
  fs::copy_file(dir / "page.png", dir / "page_copy.png");
  // A PNG's signature and header, then nothing: its size reads, its pixels do not.
  write_text(dir / "undecodable.png", read_text(dir / "page.png").substr(0, 33));
  fs::copy_file(dir / "undecodable.png", dir / "undecodable_copy.png");
  ASSERT_THROW((void)compare_screenshots(dir / "undecodable.png", dir / "undecodable_copy.png"), std::runtime_error);
  write_text(dir / "not_png.png", "not a picture");
  fs::copy_file(dir / "not_png.png", dir / "not_png_copy.png");

  // Each page's title changes, so that every page is listed with what its comparison found.
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    std::string text_before;
    std::string text_after;
    std::vector<std::string> what;
    std::optional<double> fraction;  // -1: more than nothing
    long long text_added = 0;
    long long text_removed = 0;
  };
  const std::vector<Case> cases = {
      {"the same file", "page.png", "page.png", "a\nb", "a\nb", {"title"}, 0.0},
      {"another file of the same bytes", "page.png", "page_copy.png", "a\nb", "a\nb", {"title"}, 0.0},
      {"the same bytes, which would not decode", "undecodable.png", "undecodable_copy.png", "a", "a", {"title"}, 0.0},
      {"the same bytes that are not a PNG: decoded, and failing",
       "not_png.png",
       "not_png_copy.png",
       "a",
       "a",
       {"title"},
       std::nullopt},
      {"a changed picture", "page.png", "page_changed.png", "a", "a", {"title", "screenshot"}, -1.0},
      {"a changed text beside the same picture",
       "page.png",
       "page_copy.png",
       "a\nb\nc",
       "a\nB\nc\nd",
       {"title", "text"},
       0.0,
       2,
       1},
  };

  // Every case three times over, so that threads take pages out of order.
  RunRecord before = record("2026-01-01_100000", "http://h.test/", {});
  RunRecord after = record("2026-01-02_100000", "http://h.test/", {});
  RunTexts texts{PageTexts{}, PageTexts{}};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string url = "http://h.test/" + std::to_string(round) + "/" + std::to_string(i);
      PageResult old_page = page(url, PageStatus::success, (dir / c.before).string());
      PageResult new_page = page(url, PageStatus::success, (dir / c.after).string());
      new_page.title = "Another title";
      before.pages.push_back(old_page);
      after.pages.push_back(new_page);
      (*texts.before)[page_key(url)] = c.text_before;
      (*texts.after)[page_key(url)] = c.text_after;
    }
  }

  const RunChanges one = compare_runs(before, after, texts, {}, 1);
  ASSERT_EQ(one.changed.size(), 3 * cases.size());
  for (std::size_t n = 0; n < one.changed.size(); ++n) {
    const Case& c = cases[n % cases.size()];
    SCOPED_TRACE(c.name);
    const PageChange& change = one.changed[n];
    EXPECT_EQ(change.url, after.pages[n].url_requested);
    EXPECT_EQ(change.what, c.what);
    ASSERT_EQ(change.changed_fraction.has_value(), c.fraction.has_value());
    if (c.fraction && *c.fraction < 0) {
      EXPECT_GT(*change.changed_fraction, 0.0);
      EXPECT_FALSE(change.regions.empty());
    } else if (c.fraction) {
      EXPECT_EQ(*change.changed_fraction, *c.fraction);
      EXPECT_TRUE(change.regions.empty());
    }
    EXPECT_EQ(change.text_added, c.text_added);
    EXPECT_EQ(change.text_removed, c.text_removed);
  }
  const std::string expected = dump_json(to_json(one));
  for (const unsigned threads : {2U, 3U, 7U, 64U, 0U}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    EXPECT_EQ(dump_json(to_json(compare_runs(before, after, texts, {}, threads))), expected);
  }
}

}  // namespace
}  // namespace skimrook
