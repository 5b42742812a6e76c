// The HTML report and the JSON run log: whole documents compared byte for byte.

#include "reporter.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "golden_files.h"
#include "json_style.h"
#include "output_folder.h"
#include "record_printing.h"
#include "run_record.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

RunRecord base_record() {
  RunSettings settings;
  settings.url = "https://example.com/";
  return make_run_record("2026-03-14_091500", "2026-03-14T09:15:00.123456+01:00", settings);
}

PageResult success_page() {
  PageResult p = make_page_result("https://example.com/", "/data/out/screenshots/001_example.com_root.png");
  p.url_final = "https://example.com/";
  p.title = "Example Domain";
  p.page_height = 1234;
  p.status = PageStatus::success;
  p.elapsed_ms = 2500;
  p.depth = 0;
  return p;
}

PageResult failed_page() {
  PageResult p = make_page_result("https://example.com/missing", "/data/out/screenshots/002_missing.png");
  p.elapsed_ms = 812;
  p.error = "net::ERR_NAME_NOT_RESOLVED";
  p.depth = 1;
  return p;
}

PageResult stopped_page() {
  PageResult p = make_stopped_page("https://example.com/slow", "shots/003_slow.png");
  p.depth = 1;
  return p;
}

// Records whose whole reports are kept as golden files, tests/golden/reports/<file>.html.
struct Case {
  std::string file;
  RunRecord record;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"empty_record", RunRecord{}});
  out.push_back({"fresh_run_record", base_record()});
  {
    RunRecord r = base_record();
    r.pages.push_back(success_page());
    r.pages.push_back(failed_page());
    r.pages.push_back(stopped_page());
    r.errors.push_back("Run stopped by user.");
    out.push_back({"success_failed_and_stopped_pages", r});
  }
  {
    // Every character that HTML escapes, in the title and the URL; a screenshot path left empty.
    RunRecord r;
    r.run_id = "<id>";
    PageResult p = success_page();
    p.title = "Tom & Jerry's <b>\"best\"</b> caf\xc3\xa9";
    p.url_final = "https://example.com/?a=1&b=<2>";
    p.screenshot = "";
    r.pages.push_back(p);
    out.push_back({"escaped_title_and_URL", r});
  }
  {
    // A page record with nothing filled in, and one whose final URL and error are empty.
    RunRecord r;
    r.pages.push_back(PageResult{});
    PageResult p;
    p.url_requested = "http://h/a?x=1&y=2";
    p.url_final = "";
    p.title = std::nullopt;
    p.status = PageStatus::error;
    p.page_height = std::nullopt;
    p.elapsed_ms = 0;
    p.error = "";
    p.screenshot = "dir/";
    r.pages.push_back(p);
    out.push_back({"missing_and_empty_page_values", r});
  }
  {
    // Sizes in two units, a failed download, a file record with nothing filled in, and errors
    // that need escaping.
    RunRecord r = base_record();
    FileResult ok = make_file_result("https://example.com/docs/report.pdf?v=1&lang=en");
    ok.status = FileStatus::downloaded;
    ok.saved_to = "/data/out/downloads/report.pdf";
    ok.size_bytes = 1536;
    ok.content_type = "application/pdf";
    r.files.push_back(ok);
    FileResult big = make_file_result("https://example.com/big.zip");
    big.status = FileStatus::downloaded;
    big.saved_to = "/data/out/downloads/big.zip";
    big.size_bytes = 5LL * 1024 * 1024 * 1024;
    big.content_type = "";
    r.files.push_back(big);
    FileResult bad = make_file_result("https://example.com/gone.pdf");
    bad.error = "HTTP 404 for https://example.com/gone.pdf";
    r.files.push_back(bad);
    r.files.push_back(FileResult{});
    r.errors.push_back("Download failed for <gone.pdf> & co");
    r.errors.push_back("No pages were discovered from the starting URL.");
    out.push_back({"files_and_errors", r});
  }
  return out;
}

// Each record's report, byte for byte as its golden file (SKIMROOK_UPDATE_GOLDEN=1 rewrites them
// from the code; look at the difference before committing one).
TEST(Reporter, BuildsExactDocuments) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.file);
    test::check_golden("reports", c.file + ".html", build_html_report(c.record));
  }
}

// The image of a page points at its screenshot relative to the report's folder, whatever the
// folders are named; the default names give the same "../screenshots/" source as a report built
// without its folder.
TEST(Reporter, ImageSourceIsTheScreenshotRelativeToTheReportFolder) {
  struct Case {
    std::string name;
    std::string screenshot;
    std::string report_dir;
    std::string src;
  };
  const std::vector<Case> cases = {
      {"default names", "/data/out/screenshots/001_a.png", "/data/out/reports", "../screenshots/001_a.png"},
      {"no folder given", "/data/out/shots/001_a.png", "", "../screenshots/001_a.png"},
      {"other names", "/data/out/shots/001_a.png", "/data/out/html", "../shots/001_a.png"},
      {"nested report folder", "/data/out/shots/001_a.png", "/data/out/a/b/reports", "../../../shots/001_a.png"},
      {"inside the report folder", "/data/out/r/img/001_a.png", "/data/out/r", "img/001_a.png"},
      {"same folder", "/data/out/r/001_a.png", "/data/out/r/", "001_a.png"},
      {"absolute elsewhere", "/elsewhere/pics/001_a.png", "/data/out/reports", "../../../elsewhere/pics/001_a.png"},
      {"dot-dot in a name", "/data/out/../shots/./001_a.png", "/data/out/reports", "../../shots/001_a.png"},
      {"characters a URL reserves", "/data/out/shots #1?&\xc3\xbc%/001_a.png", "/data/out/reports",
       "../shots%20%231%3F%26%C3%BC%25/001_a.png"},
      {"relative screenshot, absolute folder", "shots/001_a.png", "/data/out/reports", "../screenshots/001_a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord r = base_record();
    PageResult p = success_page();
    p.screenshot = c.screenshot;
    r.pages.push_back(p);
    const std::string html = build_html_report(r, c.report_dir);
    EXPECT_NE(html.find("<img src=\"" + c.src + "\" alt=\"Example Domain\" loading=\"lazy\" decoding=\"async\">"),
              std::string::npos)
        << html;
  }
  // With the default names the whole document is byte for byte the one built without the folder.
  RunRecord r = base_record();
  r.pages.push_back(success_page());
  r.pages.push_back(failed_page());
  EXPECT_EQ(build_html_report(r, "/data/out/reports"), build_html_report(r));
}

// Every image loads lazily and decodes asynchronously; it carries the size its PNG's header states
// when the screenshot reads as a PNG as the report is written, and no size otherwise.
TEST(Reporter, ImagesCarryTheSizeTheirPngStates) {
  TempDir dir;
  fs::create_directories(dir / "out/screenshots");
  const fs::path png = dir / "out/screenshots/001_a.png";
  const std::string command = "convert -size 1440x3021 gradient:white-navy 'png:" + png.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  test::write_text(dir / "out/screenshots/002_truncated.png", read_text(png).substr(0, 20));
  test::write_text(dir / "out/screenshots/003_text.png", "not a picture");
  test::write_text(dir / "out/screenshots/004_empty.png", "");
  struct Case {
    std::string name;
    std::string screenshot;
    std::string attributes;
  };
  const std::string lazy = " loading=\"lazy\" decoding=\"async\"";
  const std::vector<Case> cases = {
      {"a PNG", "001_a.png", lazy + " width=\"1440\" height=\"3021\""},
      {"a truncated PNG", "002_truncated.png", lazy},
      {"not a PNG", "003_text.png", lazy},
      {"an empty file, as a failed page leaves", "004_empty.png", lazy},
      {"a missing file", "005_missing.png", lazy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord r = base_record();
    PageResult p = success_page();
    p.screenshot = (dir / "out/screenshots" / c.screenshot).string();
    r.pages.push_back(p);
    const std::string html = build_html_report(r, dir / "out/reports");
    const std::string img =
        "<img src=\"../screenshots/" + c.screenshot + "\" alt=\"Example Domain\"" + c.attributes + ">\n";
    EXPECT_NE(html.find(img), std::string::npos) << html;
  }
  // A page without a screenshot path has an image without a size too.
  RunRecord r = base_record();
  PageResult p = success_page();
  p.screenshot = "";
  r.pages.push_back(p);
  EXPECT_NE(build_html_report(r).find("<img src=\"../\" alt=\"Example Domain\"" + lazy + ">\n"), std::string::npos);
}

TEST(Reporter, NoFinalLineBreak) {
  const std::string html = build_html_report(base_record());
  EXPECT_TRUE(html.ends_with("</html>"));
  EXPECT_EQ(html.find('\r'), std::string::npos);
}

TEST(Reporter, SaveHtmlReportCreatesFoldersAndReplaces) {
  TempDir dir;
  const auto path = dir / "base/reports/nested/run_2026-03-14_091500.html";
  RunRecord r = base_record();
  r.pages.push_back(success_page());
  save_html_report(path, r);
  const std::string first = read_text(path);
  EXPECT_EQ(first, build_html_report(r, path.parent_path()));
  EXPECT_FALSE(first.starts_with("\xEF\xBB\xBF"));

  // The same name again (two runs within one second): the second replaces the first.
  save_html_report(path, RunRecord{});
  EXPECT_EQ(read_text(path), build_html_report(RunRecord{}));
}

TEST(Reporter, SaveJsonLogCreatesFoldersAndWritesTheHouseStyle) {
  TempDir dir;
  const auto path = dir / "base/logs/deeper/run_2026-03-14_091500.json";
  RunRecord r = base_record();
  PageResult p = success_page();
  p.title = "Caf\xc3\xa9 \xe2\x82\xac";
  r.pages.push_back(p);
  r.errors.push_back("No pages were discovered from the starting URL.");
  save_json_log(path, r);
  const std::string text = read_text(path);
  EXPECT_EQ(text, dump_json(to_json(r)));
  EXPECT_NE(text.find("\"title\": \"Caf\\u00e9 \\u20ac\""), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{\n  \"run_id\": \"2026-03-14_091500\",\n  \"started_at\": "));
  EXPECT_EQ(parse_json(text), to_json(r));

  // The same name again: the second replaces the first.
  save_json_log(path, RunRecord{});
  EXPECT_EQ(read_text(path), dump_json(to_json(RunRecord{})));
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The run's own log: written over the name the run reserved, then over each version it wrote
// before, each time through a temporary name. A file or a link that someone else put under the
// name is left as it is and the save fails; no temporary file stays behind.
TEST(Reporter, SaveJsonLogIntoTheRunsFolderReplacesOnlyItsOwnFile) {
  TempDir dir;
  const OutputFolder logs(dir.path());
  const auto path = dir / "run_2026-03-14_091500.json";
  RunRecord r = base_record();
  const std::optional<Reservation> reserved = reserve_exact(logs, path.filename().string());
  ASSERT_TRUE(reserved.has_value());
  const Reservation first = save_json_log(logs, *reserved, r);
  EXPECT_EQ(read_text(path), dump_json(to_json(r)));
  r.pages.push_back(stopped_page());
  r.errors.push_back("Run stopped by user.");
  const Reservation second = save_json_log(logs, first, r);
  EXPECT_EQ(read_text(path), dump_json(to_json(r)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{path.filename()});

  std::filesystem::remove(path);
  test::write_text(path, "someone else's");
  EXPECT_ANY_THROW((void)save_json_log(logs, second, r));
  EXPECT_EQ(read_text(path), "someone else's");

  std::filesystem::remove(path);
  test::write_text(dir / "elsewhere", "kept");
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_ANY_THROW((void)save_json_log(logs, second, r));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_text(dir / "elsewhere"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", path.filename()}));
}

// The run's own report: a new file whose images point at the screenshots relative to the report's
// folder. A name that is taken, even by a link, is never replaced or followed, and no temporary
// file stays behind.
TEST(Reporter, SaveHtmlReportIntoTheRunsFolderNeverReplaces) {
  TempDir dir;
  std::filesystem::create_directories(dir / "out/reports");
  const OutputFolder reports(dir / "out/reports");
  RunRecord r = base_record();
  r.pages.push_back(success_page());
  save_html_report(reports, "run_a.html", r);
  const std::string written = read_text(dir / "out/reports/run_a.html");
  EXPECT_EQ(written, build_html_report(r, dir / "out/reports"));

  EXPECT_ANY_THROW(save_html_report(reports, "run_a.html", RunRecord{}));
  EXPECT_EQ(read_text(dir / "out/reports/run_a.html"), written);

  std::filesystem::create_symlink(dir / "elsewhere.html", dir / "out/reports/run_b.html");
  EXPECT_ANY_THROW(save_html_report(reports, "run_b.html", r));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.html"));
  EXPECT_EQ(names_in(dir / "out/reports"), (std::vector<std::string>{"run_a.html", "run_b.html"}));
}

TEST(Reporter, SaveFailuresGoToTheCaller) {
  TempDir dir;
  test::write_text(dir / "plain-file", "x");
  EXPECT_ANY_THROW(save_json_log(dir / "plain-file/logs/run.json", base_record()));
  EXPECT_ANY_THROW(save_html_report(dir / "plain-file/reports/run.html", base_record()));
  std::filesystem::create_directories(dir / "is-a-dir.html");
  EXPECT_ANY_THROW(save_html_report(dir / "is-a-dir.html", base_record()));
}

}  // namespace
}  // namespace skimrook
