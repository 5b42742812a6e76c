// The HTML report and the JSON run log: whole documents compared byte for byte.

#include "reporter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json_style.h"
#include "output_folder.h"
#include "record_printing.h"
#include "run_record.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

using test::read_text;
using test::TempDir;

// Everything before the summary's first value line.
const std::string kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Skimrook Report</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body {
  margin: 0;
  padding: 24px;
  font-family: Arial, sans-serif;
  background: #0b0e12;
  color: #e6edf3;
}
h1, h2 {
  margin: 0 0 16px;
}
.summary {
  background: #121821;
  border: 1px solid #233041;
  border-radius: 12px;
  padding: 16px;
  margin-bottom: 24px;
}
.card {
  background: #121821;
  border: 1px solid #233041;
  border-radius: 12px;
  padding: 16px;
  margin-bottom: 16px;
}
.thumb {
  margin-top: 12px;
  overflow: auto;
  border-radius: 8px;
  background: #000;
  padding: 8px;
}
.thumb img {
  max-width: 100%;
  height: auto;
  display: block;
}
a {
  color: #6cb6ff;
}
table {
  width: 100%;
  border-collapse: collapse;
  background: #121821;
  border: 1px solid #233041;
}
th, td {
  border: 1px solid #233041;
  padding: 8px;
  text-align: left;
  vertical-align: top;
}
.error {
  color: #ff8e8e;
  margin-top: 8px;
}
</style>
</head>
<body>
<h1>Skimrook Run Report</h1>
<div class="summary">
)";

const std::string kTableHead =
    "<h2>Downloaded Files</h2>\n"
    "<table>\n"
    "<thead><tr><th>URL</th><th>Status</th><th>Content Type</th><th>Size</th><th>Saved To</th><th>Error</th>"
    "</tr></thead>\n"
    "<tbody>\n";

std::string summary(const std::string& run_id, const std::string& started, int pages, int files, int errors) {
  return "  <div><strong>Run ID:</strong> " + run_id + "</div>\n" +    //
         "  <div><strong>Started:</strong> " + started + "</div>\n" +  //
         "  <div><strong>Pages attempted:</strong> " + std::to_string(pages) + "</div>\n" +
         "  <div><strong>Files handled:</strong> " + std::to_string(files) + "</div>\n" +
         "  <div><strong>Errors:</strong> " + std::to_string(errors) + "</div>\n" +  //
         "</div>\n";
}

// The document from its three variable parts: the text after "Captured Pages", the file rows, the error items.
std::string document(const std::string& summary_lines, const std::string& cards, const std::string& rows,
                     const std::string& items) {
  return kHead + summary_lines + "\n<h2>Captured Pages</h2>\n" + cards + "\n\n" + kTableHead + rows +
         "\n</tbody>\n</table>\n\n<h2>Errors</h2>\n<ul>\n" + items + "\n</ul>\n</body>\n</html>";
}

const std::string kNoPages = "<p>No pages captured.</p>";
const std::string kNoFiles = "<tr><td colspan=\"6\">No files downloaded.</td></tr>";
const std::string kNoErrors = "<li>No errors recorded.</li>";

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

struct Case {
  std::string name;
  RunRecord record;
  std::string expected;
};

std::vector<Case> cases() {
  std::vector<Case> out;

  out.push_back({"empty record", RunRecord{}, document(summary("", "", 0, 0, 0), kNoPages, kNoFiles, kNoErrors)});

  out.push_back({"fresh run record", base_record(),
                 document(summary("2026-03-14_091500", "2026-03-14T09:15:00.123456+01:00", 0, 0, 0), kNoPages, kNoFiles,
                          kNoErrors)});

  {
    RunRecord r = base_record();
    r.pages.push_back(success_page());
    r.pages.push_back(failed_page());
    r.pages.push_back(stopped_page());
    r.errors.push_back("Run stopped by user.");
    const std::string cards =
        "\n"
        "        <div class=\"card\">\n"
        "          <div class=\"meta\">\n"
        "            <div><strong>Example Domain</strong></div>\n"
        "            <div><a href=\"https://example.com/\" target=\"_blank\" rel=\"noopener noreferrer\">"
        "https://example.com/</a></div>\n"
        "            <div>Status: success | Height: 1234px | Time: 2500 ms</div>\n"
        "            \n"
        "          </div>\n"
        "          <div class=\"thumb\">\n"
        "            <img src=\"../screenshots/001_example.com_root.png\" alt=\"Example Domain\">\n"
        "          </div>\n"
        "        </div>\n"
        "        \n"
        "        <div class=\"card\">\n"
        "          <div class=\"meta\">\n"
        "            <div><strong>(no title)</strong></div>\n"
        "            <div><a href=\"https://example.com/missing\" target=\"_blank\" rel=\"noopener noreferrer\">"
        "https://example.com/missing</a></div>\n"
        "            <div>Status: error | Height: -px | Time: 812 ms</div>\n"
        "            <div class='error'>Error: net::ERR_NAME_NOT_RESOLVED</div>\n"
        "          </div>\n"
        "          <div class=\"thumb\">\n"
        "            <img src=\"../screenshots/002_missing.png\" alt=\"(no title)\">\n"
        "          </div>\n"
        "        </div>\n"
        "        \n"
        "        <div class=\"card\">\n"
        "          <div class=\"meta\">\n"
        "            <div><strong>(no title)</strong></div>\n"
        "            <div><a href=\"https://example.com/slow\" target=\"_blank\" rel=\"noopener noreferrer\">"
        "https://example.com/slow</a></div>\n"
        "            <div>Status: stopped | Height: px | Time:  ms</div>\n"
        "            \n"
        "          </div>\n"
        "          <div class=\"thumb\">\n"
        "            <img src=\"../screenshots/003_slow.png\" alt=\"(no title)\">\n"
        "          </div>\n"
        "        </div>\n"
        "        ";
    out.push_back({"success, failed and stopped pages", r,
                   document(summary("2026-03-14_091500", "2026-03-14T09:15:00.123456+01:00", 3, 0, 1), cards, kNoFiles,
                            "<li>Run stopped by user.</li>")});
  }

  {
    RunRecord r;
    r.run_id = "<id>";
    PageResult p = success_page();
    p.title = "Tom & Jerry's <b>\"best\"</b> caf\xc3\xa9";
    p.url_final = "https://example.com/?a=1&b=<2>";
    p.screenshot = "";
    r.pages.push_back(p);
    const std::string cards =
        "\n"
        "        <div class=\"card\">\n"
        "          <div class=\"meta\">\n"
        "            <div><strong>Tom &amp; Jerry&#x27;s &lt;b&gt;&quot;best&quot;&lt;/b&gt; "
        "caf\xc3\xa9</strong></div>\n"
        "            <div><a href=\"https://example.com/?a=1&amp;b=&lt;2&gt;\" target=\"_blank\" "
        "rel=\"noopener noreferrer\">https://example.com/?a=1&amp;b=&lt;2&gt;</a></div>\n"
        "            <div>Status: success | Height: 1234px | Time: 2500 ms</div>\n"
        "            \n"
        "          </div>\n"
        "          <div class=\"thumb\">\n"
        "            <img src=\"../\" alt=\"Tom &amp; Jerry&#x27;s &lt;b&gt;&quot;best&quot;&lt;/b&gt; caf\xc3\xa9\">\n"
        "          </div>\n"
        "        </div>\n"
        "        ";
    out.push_back(
        {"escaped title and URL", r, document(summary("&lt;id&gt;", "", 1, 0, 0), cards, kNoFiles, kNoErrors)});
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
    const std::string cards =
        "\n"
        "        <div class=\"card\">\n"
        "          <div class=\"meta\">\n"
        "            <div><strong>(no title)</strong></div>\n"
        "            <div><a href=\"\" target=\"_blank\" rel=\"noopener noreferrer\"></a></div>\n"
        "            <div>Status: error | Height: -px | Time: - ms</div>\n"
        "            \n"
        "          </div>\n"
        "          <div class=\"thumb\">\n"
        "            <img src=\"../\" alt=\"(no title)\">\n"
        "          </div>\n"
        "        </div>\n"
        "        \n"
        "        <div class=\"card\">\n"
        "          <div class=\"meta\">\n"
        "            <div><strong>(no title)</strong></div>\n"
        "            <div><a href=\"http://h/a?x=1&amp;y=2\" target=\"_blank\" rel=\"noopener noreferrer\">"
        "http://h/a?x=1&amp;y=2</a></div>\n"
        "            <div>Status: error | Height: -px | Time: 0 ms</div>\n"
        "            \n"
        "          </div>\n"
        "          <div class=\"thumb\">\n"
        "            <img src=\"../screenshots/dir\" alt=\"(no title)\">\n"
        "          </div>\n"
        "        </div>\n"
        "        ";
    out.push_back({"missing and empty page values", r, document(summary("", "", 2, 0, 0), cards, kNoFiles, kNoErrors)});
  }

  {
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
    const std::string rows =
        "<tr><td>https://example.com/docs/report.pdf?v=1&amp;lang=en</td><td>downloaded</td>"
        "<td>application/pdf</td><td>1.50 KB</td><td>/data/out/downloads/report.pdf</td><td></td></tr>"
        "<tr><td>https://example.com/big.zip</td><td>downloaded</td><td></td><td>5.00 GB</td>"
        "<td>/data/out/downloads/big.zip</td><td></td></tr>"
        "<tr><td>https://example.com/gone.pdf</td><td>error</td><td></td><td>-</td><td></td>"
        "<td>HTTP 404 for https://example.com/gone.pdf</td></tr>"
        "<tr><td></td><td>error</td><td></td><td>-</td><td></td><td></td></tr>";
    const std::string items =
        "<li>Download failed for &lt;gone.pdf&gt; &amp; co</li>"
        "<li>No pages were discovered from the starting URL.</li>";
    out.push_back(
        {"files and errors", r,
         document(summary("2026-03-14_091500", "2026-03-14T09:15:00.123456+01:00", 0, 4, 2), kNoPages, rows, items)});
  }
  return out;
}

TEST(Reporter, BuildsExactDocuments) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_html_report(c.record), c.expected);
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
    EXPECT_NE(html.find("<img src=\"" + c.src + "\" alt=\"Example Domain\">"), std::string::npos) << html;
  }
  // With the default names the whole document is byte for byte the one built without the folder.
  RunRecord r = base_record();
  r.pages.push_back(success_page());
  r.pages.push_back(failed_page());
  EXPECT_EQ(build_html_report(r, "/data/out/reports"), build_html_report(r));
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
