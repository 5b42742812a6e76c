// The changes record and report: keys in order with nulls where nothing was compared, the
// report's escaping and its files, and nothing left behind when it cannot be written.

#include "changes_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive_test_support.h"
#include "json_style.h"
#include "output_folder.h"
#include "run_comparison.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

// A PNG of `width` x `height` in `colour`, with a black square at (x, y) when size > 0.
void make_png(const fs::path& out, int width, int height, const std::string& colour, int x = 0, int y = 0,
              int size = 0) {
  std::string command = "convert -size " + std::to_string(width) + "x" + std::to_string(height) + " xc:" + colour;
  if (size > 0) {
    command += " -fill black -draw 'rectangle " + std::to_string(x) + "," + std::to_string(y) + " " +
               std::to_string(x + size - 1) + "," + std::to_string(y + size - 1) + "'";
  }
  command += " " + test::shell_quote(out.string());
  ASSERT_EQ(test::run_command(command).exit_code, 0) << command;
}

PageResult captured(const std::string& url, const std::string& title, const fs::path& screenshot) {
  PageResult p = make_page_result(url, screenshot.string());
  p.status = PageStatus::success;
  p.url_final = url;
  p.title = title;
  return p;
}

RunRecord run(const std::string& id, std::vector<PageResult> pages) {
  RunSettings settings;
  settings.url = "http://h.test/";
  RunRecord r = make_run_record(id, "2026-01-01T10:00:00+00:00", settings);
  r.pages = std::move(pages);
  return r;
}

// Two runs of a site whose pages changed in every way the comparison names.
struct ChangedSite {
  TempDir dir;
  RunChanges changes;

  ChangedSite() {
    const fs::path shots = dir / "screenshots";
    fs::create_directories(shots);
    make_png(shots / "old.png", 200, 300, "white");
    make_png(shots / "new.png", 200, 300, "white", 64, 96, 40);
    make_png(shots / "same.png", 200, 300, "white");
    const std::string hostile = "http://h.test/<script>alert(1)</script>";
    const RunRecord before = run("2026-01-01_100000", {captured("http://h.test/", "Old <title>", shots / "old.png"),
                                                       captured(hostile, "Same", shots / "same.png"),
                                                       captured("http://h.test/gone", "Gone", shots / "same.png")});
    const RunRecord after = run("2026-01-02_100000", {captured("http://h.test/", "New & \"title\"", shots / "new.png"),
                                                      captured(hostile, "Same", shots / "same.png"),
                                                      captured("http://h.test/new", "New", shots / "same.png")});
    RunTexts texts;
    texts.before =
        PageTexts{{page_key("http://h.test/"), "head\nold line <b>\nfoot"}, {page_key(hostile), "same text"}};
    texts.after = PageTexts{{page_key("http://h.test/"), "head\nnew line 'quoted'\nsecond new\nfoot"},
                            {page_key(hostile), "same text"}};
    changes = compare_runs(before, after, texts);
  }
};

TEST(ChangesReport, TheRecordKeepsItsKeysInOrderWithNullsWhereNothingWasCompared) {
  const ChangedSite site;
  RunChanges changes = site.changes;
  ASSERT_EQ(changes.changed.size(), 1U);
  EXPECT_EQ(changes.changed[0].what, (std::vector<std::string>{"title", "text", "screenshot"}));
  EXPECT_EQ(changes.unchanged, 1);
  // A page compared on its status alone, as a failed capture is.
  PageChange failed;
  failed.url = "http://h.test/failed";
  failed.what = {"status"};
  changes.changed.push_back(failed);

  const Json json = to_json(changes);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "compared_with", "added", "removed", "changed", "unchanged"}));
  EXPECT_EQ(json["run_id"], "2026-01-02_100000");
  EXPECT_EQ(json["compared_with"], "2026-01-01_100000");
  EXPECT_EQ(json["added"], Json::array({"http://h.test/new"}));
  EXPECT_EQ(json["removed"], Json::array({"http://h.test/gone"}));
  const Json& page = json["changed"][0];
  std::vector<std::string> page_keys;
  for (const auto& item : page.items()) page_keys.push_back(item.key());
  EXPECT_EQ(page_keys,
            (std::vector<std::string>{"url", "what", "changed_fraction", "regions", "text_added", "text_removed"}));
  EXPECT_EQ(page["url"], "http://h.test/");
  EXPECT_GT(page["changed_fraction"].get<double>(), 0.0);
  EXPECT_LT(page["changed_fraction"].get<double>(), 0.2);
  ASSERT_EQ(page["regions"].size(), 1U);
  EXPECT_EQ(page["regions"][0], Json::array({64, 96, 64, 64}));  // the square's 32 px tiles
  EXPECT_EQ(page["text_added"], 2);
  EXPECT_EQ(page["text_removed"], 1);
  const Json& bare = json["changed"][1];
  EXPECT_TRUE(bare["changed_fraction"].is_null());
  EXPECT_EQ(bare["regions"], Json::array());
  EXPECT_TRUE(bare["text_added"].is_null());
  EXPECT_TRUE(bare["text_removed"].is_null());
  EXPECT_EQ(json["unchanged"], 1);
  // The program's JSON style, as the run log has it.
  EXPECT_EQ(dump_json(json).substr(0, 36), "{\n  \"run_id\": \"2026-01-02_100000\",\n ");
}

TEST(ChangesReport, TheReportEscapesWhatPagesSupplyAndNamesItsFilesRelatively) {
  const ChangedSite site;
  const fs::path reports = site.dir / "reports";
  fs::create_directories(reports);
  const std::string html = build_changes_html(
      site.changes, {{"run_2026-01-02_100000.changes/001_before.png", "run_2026-01-02_100000.changes/001_after.png"}},
      reports);
  EXPECT_NE(html.find("<h1>Changes since run 2026-01-01_100000</h1>"), std::string::npos);
  EXPECT_NE(html.find("New &amp; &quot;title&quot;"), std::string::npos);
  EXPECT_NE(html.find("Old &lt;title&gt;"), std::string::npos);
  EXPECT_NE(html.find("old line &lt;b&gt;"), std::string::npos);
  EXPECT_NE(html.find("new line &#x27;quoted&#x27;"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("src=\"run_2026-01-02_100000.changes/001_after.png\""), std::string::npos);
  EXPECT_NE(html.find("href=\"../screenshots/same.png\""), std::string::npos) << html;
  EXPECT_NE(html.find("background: #0b0e12;"), std::string::npos);  // the reports' dark style
}

// At most kShownTextLines lines of each kind are shown, then a count of the rest.
TEST(ChangesReport, LongTextChangesShowTheirFirstLinesAndACount) {
  PageChange change;
  change.url = "http://h.test/";
  change.what = {"text"};
  change.text_added = 120;
  change.text_removed = 0;
  for (int i = 0; i < 50; ++i) change.lines_added.push_back("line " + std::to_string(i));
  RunChanges changes;
  changes.changed.push_back(change);
  const std::string html = build_changes_html(changes, {}, "/r");
  EXPECT_NE(html.find("line 49\n"), std::string::npos);
  EXPECT_NE(html.find("and 70 more line(s)"), std::string::npos);
  EXPECT_EQ(html.find("Lines removed"), std::string::npos);
}

TEST(ChangesReport, SavedFilesAreWhereTheRunKeepsThem) {
  const ChangedSite site;
  fs::create_directories(site.dir / "logs");
  fs::create_directories(site.dir / "reports");
  const OutputFolder logs(site.dir / "logs");
  const OutputFolder reports(site.dir / "reports");
  const ChangesFiles files = save_changes_report(logs, reports, site.changes);
  EXPECT_EQ(files.json, site.dir / "logs" / "run_2026-01-02_100000.changes.json");
  EXPECT_EQ(files.html, site.dir / "reports" / "run_2026-01-02_100000.changes.html");
  const fs::path thumbs = site.dir / "reports" / "run_2026-01-02_100000.changes";
  EXPECT_EQ(files.thumbnails, (std::vector<fs::path>{thumbs / "001_before.png", thumbs / "001_after.png"}));
  EXPECT_EQ(parse_json(read_text(files.json)), to_json(site.changes));
  EXPECT_EQ(read_text(files.html), build_changes_html(site.changes,
                                                      {{"run_2026-01-02_100000.changes/001_before.png",
                                                        "run_2026-01-02_100000.changes/001_after.png"}},
                                                      site.dir / "reports"));
  EXPECT_EQ(read_text(thumbs / "001_after.png").substr(1, 3), "PNG");

  // Written again, the report would replace the first: it fails and leaves the first alone.
  EXPECT_THROW((void)save_changes_report(logs, reports, site.changes), std::runtime_error);
  EXPECT_EQ(test::files_under(site.dir / "logs").size(), 1U);
  EXPECT_EQ(test::files_under(site.dir / "reports").size(), 3U);
}

// The thumbnails load lazily and decode asynchronously, with the size of the PNG written beside
// the report (the 200 x 300 px screenshots are narrower than a thumbnail, so kept as they are);
// a thumbnail that is not there has no size.
TEST(ChangesReport, ThumbnailsLoadLazilyWithTheSizeOfTheirFiles) {
  const ChangedSite site;
  fs::create_directories(site.dir / "logs");
  fs::create_directories(site.dir / "reports");
  const OutputFolder logs(site.dir / "logs");
  const OutputFolder reports(site.dir / "reports");
  const ChangesFiles files = save_changes_report(logs, reports, site.changes);
  const std::string html = read_text(files.html);
  for (const std::string side : {"before", "after"}) {
    SCOPED_TRACE(side);
    const std::string caption = side == "before" ? "Before" : "After";
    EXPECT_NE(html.find("<img src=\"run_2026-01-02_100000.changes/001_" + side + ".png\" alt=\"" + caption +
                        "\" loading=\"lazy\" decoding=\"async\" width=\"200\" height=\"300\">"),
              std::string::npos)
        << html;
  }
  const std::string elsewhere = build_changes_html(site.changes, {{"gone/001_before.png", ""}}, site.dir / "reports");
  EXPECT_NE(elsewhere.find("<img src=\"gone/001_before.png\" alt=\"Before\" loading=\"lazy\" decoding=\"async\">"),
            std::string::npos)
      << elsewhere;
}

// A record that cannot be placed takes the thumbnails and their folder with it.
TEST(ChangesReport, AFailedSaveLeavesNothing) {
  const ChangedSite site;
  fs::create_directories(site.dir / "logs");
  fs::create_directories(site.dir / "reports");
  test::write_text(site.dir / "logs" / "run_2026-01-02_100000.changes.json", "someone else's");
  const OutputFolder logs(site.dir / "logs");
  const OutputFolder reports(site.dir / "reports");
  EXPECT_THROW((void)save_changes_report(logs, reports, site.changes), std::runtime_error);
  EXPECT_EQ(read_text(site.dir / "logs" / "run_2026-01-02_100000.changes.json"), "someone else's");
  EXPECT_TRUE(fs::is_empty(site.dir / "reports"));
}

}  // namespace
}  // namespace skimrook
