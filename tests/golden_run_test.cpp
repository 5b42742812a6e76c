// Whole runs compared byte for byte with files kept under tests/golden/: the JSON log, the HTML
// report, the events the run sent and the files it left in its output folder. Only what differs
// from one run to the next by nature (run id, clock times, capture times, the server's port and
// the working folder) is masked before the comparison.
//
// With SKIMROOK_UPDATE_GOLDEN=1 in the environment the tests write the masked outputs as the new
// golden files instead of comparing; inspect them before committing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "browser_process.h"
#include "capture_test_support.h"
#include "golden_files.h"
#include "json_style.h"
#include "pipeline_harness.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::check_golden;
using test::ClosedPort;
using test::html_page;
using test::LocalServer;
using test::read_text;

// Browser profiles and capture folders of this program go under one private folder.
const test::PrivateTmpRoot tmp_root;
// Every browser of these tests sees the fonts of a bare machine, whatever this one has.
const test::PinnedFonts bare_machine_fonts;

// The site both runs crawl, with follow links on and a depth of 2. Links are taken in code-point
// order, so the pages are captured as /, /about, /docs, /unreachable and /docs/files:
//  - /broken answers 500 with an empty body: a failed crawl entry, never a page;
//  - /unreachable answers the crawl and the download step, but sends the browser on to a port
//    that refuses connections: a page whose capture fails;
//  - /docs/files, at the last depth, links to a PDF, a ZIP and a PDF that is missing (404); its
//    links are only seen by the download step, so they are never captured as pages.
// `on_docs_capture` runs when a browser asks for /docs, the third page.
class GoldenSite {
 public:
  explicit GoldenSite(std::function<void()> on_docs_capture = {}) : on_docs_capture_(std::move(on_docs_capture)) {
    auto& s = srv_.server();
    serve(s, "/", html_page("Golden home", {"/about", "/broken", "/docs", "/unreachable"}));
    serve(s, "/about", html_page("About the site", {"/", "/docs"}));
    s.Get("/docs", [this](const httplib::Request& req, httplib::Response& res) {
      if (on_docs_capture_ && test::from_browser(req) && !docs_captured_.exchange(true)) on_docs_capture_();
      res.set_content(html_page("Documents", {"/docs/files"}), "text/html; charset=utf-8");
    });
    serve(s, "/docs/files",
          html_page("Files", {"/files/report.pdf", "/files/archive.zip", "/files/missing.pdf", "/docs"}));
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    s.Get("/unreachable", [this](const httplib::Request& req, httplib::Response& res) {
      if (test::from_browser(req)) {
        res.set_redirect(refused_.url("/"));
        return;
      }
      res.set_content(html_page("Reachable for the crawl", {}), "text/html; charset=utf-8");
    });
    s.Get("/files/report.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("%PDF-1.4\n% golden fixture\n%%EOF\n", "application/pdf");
    });
    s.Get("/files/archive.zip", [](const httplib::Request&, httplib::Response& res) {
      // An empty ZIP archive: only its end-of-central-directory record.
      res.set_content(std::string("PK\x05\x06", 4) + std::string(18, '\0'), "application/zip");
    });
    s.Get("/files/missing.pdf", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv_.start();
  }

  [[nodiscard]] std::string url(const std::string& path) const { return srv_.url(path); }
  [[nodiscard]] int port() const { return srv_.port(); }

 private:
  static void serve(httplib::Server& s, const std::string& path, std::string body) {
    s.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/html; charset=utf-8");
    });
  }

  std::function<void()> on_docs_capture_;
  std::atomic<bool> docs_captured_{false};
  ClosedPort refused_;  // declared before the server, so it outlives the server's handlers
  LocalServer srv_;
};

// What varies between two runs of the same site by nature, and what each is replaced by.
struct Masks {
  int port = 0;                      // the fixture server's
  std::vector<std::string> folders;  // the working folder, as given and as resolved
  std::string browser;               // the Live Log's line naming this machine's browser

  [[nodiscard]] std::string apply(std::string text) const {
    if (!browser.empty()) {
      for (std::size_t at = text.find(browser); at != std::string::npos; at = text.find(browser, at)) {
        text.replace(at, browser.size(), "Browser: <path> <version>\n");
      }
    }
    for (const std::string& folder : folders) {
      for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
        text.replace(at, folder.size(), "<wd>");
      }
    }
    const std::string port_text = std::to_string(port);
    // In URLs "127.0.0.1:<port>", in file names made from URLs "127.0.0.1_<port>".
    text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1([:_])" + port_text + "(?![0-9])"), "127.0.0.1$1<port>");
    // The run id, in the log's and report's names and in the record.
    text = std::regex_replace(text, std::regex("\\d{4}-\\d{2}-\\d{2}_\\d{6}"), "<run-id>");
    // started_at: local time with microseconds and the zone's offset.
    text = std::regex_replace(text, std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?[+-]\\d{2}:\\d{2}"),
                              "<time>");
    // Capture times: in the record and the events ("elapsed_ms"), in the report ("Time: N ms").
    text = std::regex_replace(text, std::regex("(\"elapsed_ms\": ?)\\d+"), "$1<ms>");
    text = std::regex_replace(text, std::regex("Time: \\d+ ms"), "Time: <ms> ms");
    return text;
  }
};

// One line per event, in the order sent: its type, then its one other value (text as it is,
// anything else as compact JSON).
std::string events_text(const std::vector<Json>& events) {
  std::string out;
  for (const Json& ev : events) {
    out += ev.value("type", "?") + ":";
    for (const auto& [key, value] : ev.items()) {
      if (key == "type") continue;
      out += " " + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    out += "\n";
  }
  return out;
}

// Every file under the output folder, relative to it and sorted; an empty file is marked so.
std::string files_text(const fs::path& base) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file()) continue;
    std::string line = entry.path().lexically_relative(base).generic_string();
    if (entry.file_size() == 0) line += " (empty)";
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Runs the pipeline in `h` to its end and checks its four outputs against the golden files of
// `case_name`.
void run_and_check(const std::string& case_name, test::RunHarness& h, const GoldenSite& site) {
  const RunEndedEvent ended = h.run();
  ASSERT_FALSE(ended.run_failure);
  // The events the window shows, then the run's end.
  std::vector<Json> events = h.drain();
  events.push_back(to_json(Event{ended}));
  const test::SavedPaths saved = test::saved_paths(events);
  ASSERT_FALSE(saved.log.empty()) << events_text(events);
  ASSERT_FALSE(saved.report.empty()) << events_text(events);

  Masks masks;
  masks.port = site.port();
  masks.browser = "Browser: " + find_chromium().string() + " " + browser_version(find_chromium()) + "\n";
  // The resolved folder first: the folder as given may be a prefix of it.
  masks.folders = {fs::canonical(h.wd.path()).string(), h.wd.path().string()};
  check_golden(case_name, "log.json", masks.apply(read_text(saved.log)));
  check_golden(case_name, "report.html", masks.apply(read_text(saved.report)));
  check_golden(case_name, "events.txt", masks.apply(events_text(events)));
  check_golden(case_name, "files.txt", masks.apply(files_text(h.base())));
}

// The settings of both runs: follow links to a depth of 2, downloads on, Tor off.
void set_run_fields(test::RunHarness& h) {
  h.request.follow_links = true;
  h.request.max_depth = 2;
  h.live.set_download_files(true);
}

// A run to its end: five pages (one of which the browser cannot reach), a failed crawl entry, two
// downloaded files and one that fails.
TEST(GoldenRun, FinishedRunMatchesTheGoldenFiles) {
  const GoldenSite site;
  test::RunHarness h(site.url("/"));
  set_run_fields(h);
  run_and_check("finished_run", h, site);
}

// The same site, stopped the way the window's Stop does when the browser asks for the third page:
// two pages with their downloads, the third recorded as stopped, and the run ends "Stopped.".
TEST(GoldenRun, StoppedRunMatchesTheGoldenFiles) {
  test::RunHarness* harness = nullptr;
  const GoldenSite site([&harness] { harness->stop_like_window(); });
  test::RunHarness h(site.url("/"));
  set_run_fields(h);
  harness = &h;
  run_and_check("stopped_run", h, site);
}

}  // namespace
}  // namespace skimrook
