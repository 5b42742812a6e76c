// End-to-end runs of the pipeline with real parts: a local fixture site, the real program as the
// capture child, headless Chromium, microsocks and a real tor for the rotation. No window.

#include "run_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "browser_process.h"
#include "capture_test_support.h"
#include "config_manager.h"
#include "control_port_stand_in.h"
#include "download_scrape.h"
#include "field_reading.h"
#include "json_style.h"
#include "pipeline_harness.h"
#include "record_printing.h"
#include "test_fixtures.h"
#include "utils.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::ClosedPort;
using test::files_under;
using test::from_browser;
using test::Gate;
using test::html_page;
using test::LocalServer;
using test::Microsocks;
using test::Process;
using test::read_text;
using test::TempDir;
using test::test_config;
using test::wait_until;
using test::write_text;

// Browser profiles and capture folders of this program go under one private folder, so that the
// tests can look for processes and files left behind.
const test::PrivateTmpRoot tmp_root;
// Every browser of these tests sees the fonts of a bare machine, whatever this one has.
const test::PinnedFonts bare_machine_fonts;

constexpr const char* kNoPages = "No pages were discovered from the starting URL.";
constexpr const char* kStopped = "Run stopped by user.";

using test::browser_ev;
using test::log_ev;
using test::progress_ev;
using test::status_ev;

// The shared state a window would own, with its fields at the values a user would leave them,
// except Tor off, in a sandbox working directory.
using Harness = test::RunHarness;

// The run id from the "JSON log saved: " event, checked against the written log.
struct Written {
  std::string run_id;
  fs::path log_path;
  fs::path report_path;
  Json payload;
};

Written written_files(const std::vector<Json>& events, const fs::path& base) {
  Written w;
  const test::SavedPaths saved = test::saved_paths(events);
  w.log_path = saved.log;
  w.report_path = saved.report;
  const std::string name = w.log_path.filename().string();
  // run_YYYY-MM-DD_HHMMSS.json
  const std::string shape = "run_dddd-dd-dd_dddddd.json";
  bool matches = name.size() == shape.size();
  for (std::size_t i = 0; matches && i < shape.size(); ++i) {
    matches = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(name[i])) != 0 : shape[i] == name[i];
  }
  EXPECT_TRUE(matches) << name;
  if (matches) w.run_id = name.substr(4, 17);
  EXPECT_EQ(w.log_path, base / "logs" / ("run_" + w.run_id + ".json"));
  EXPECT_EQ(w.report_path, base / "reports" / ("run_" + w.run_id + ".html"));
  EXPECT_TRUE(fs::is_regular_file(w.log_path));
  EXPECT_TRUE(fs::is_regular_file(w.report_path));
  if (fs::is_regular_file(w.log_path)) w.payload = parse_json(read_text(w.log_path));
  EXPECT_EQ(w.payload.value("run_id", ""), w.run_id);
  return w;
}

// The events that end every run that got past its setup: the JSON log, the report, the web
// archive, the hash list, the final status and the progress.
// The events that end a run. A run compared with an earlier run whose pages it found unchanged
// (`compared_with`, that run's id) has two more, after the report.
constexpr std::size_t kFinishingEvents = 6;
constexpr std::size_t kComparisonEvents = 2;
std::vector<Json> finishing_events(const Written& w, bool stopped,
                                   const std::optional<std::string>& compared_with = std::nullopt) {
  const fs::path base = w.log_path.parent_path().parent_path();
  std::vector<Json> events = {log_ev("JSON log saved: " + w.log_path.string()),
                              log_ev("HTML report saved: " + w.report_path.string())};
  if (compared_with) {
    events.push_back(log_ev("Changes since run " + *compared_with + ": 0 added, 0 removed, 0 changed"));
    events.push_back(log_ev("Changes report saved: " +
                            (w.report_path.parent_path() / ("run_" + w.run_id + ".changes.html")).string()));
  }
  for (Json& event : std::vector<Json>{
           log_ev("Web archive saved: " + (base / "archives" / ("run_" + w.run_id + ".wacz")).string()),
           log_ev("Hash list saved: " + (w.log_path.parent_path() / ("run_" + w.run_id + ".sha256")).string()),
           status_ev(stopped ? std::string("Stopped.") : "Finished. Report: run_" + w.run_id + ".html"),
           progress_ev(100.0)}) {
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<Json> tail(const std::vector<Json>& events, std::size_t n) {
  return {events.end() - static_cast<std::ptrdiff_t>(std::min(n, events.size())), events.end()};
}

bool is_png(const fs::path& p) { return read_text(p).starts_with("\x89PNG\r\n\x1a\n"); }

void serve_html(LocalServer& srv, const std::string& path, std::string body) {
  srv.server().Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/html; charset=utf-8");
  });
}

// The first request (the crawl's) gets `body`; every later one (the browser's) an empty 404, as
// when a site starts refusing between the crawl and the capture.
void serve_html_then_empty_404(LocalServer& srv, const std::string& path, std::string body) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  srv.server().Get(path, [asked, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    if ((*asked)++ == 0) {
      res.set_content(body, "text/html");
    } else {
      res.status = 404;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Whole runs

TEST(RunPipeline, OnePageRunTwiceKeepsBothScreenshots) {
  LocalServer srv;
  serve_html(srv, "/", html_page("Home", {}));
  srv.start();
  const std::string url = srv.url("/");

  // Both runs write into the same output folder.
  Harness h("  " + url + " \t");
  fs::file_time_type first_write;
  std::optional<std::string> first_run;  // the second run is compared with the first
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(h.run(), (RunEndedEvent{.pages_found = 1, .pages_captured = 1}));
    const std::vector<Event> typed = h.drain_events();
    const std::vector<Json> events = test::json_of(typed);
    const Written w = written_files(events, h.base());

    const std::string name = "001_" + url_to_filename(url);
    const fs::path first_shot = h.base() / "screenshots" / name;
    // The second run's image never replaces the first's: it takes the next free name.
    const fs::path shot =
        round == 0 ? first_shot : h.base() / "screenshots" / (name.substr(0, name.size() - 4) + "-2.png");
    const std::size_t finishing = kFinishingEvents + (first_run ? kComparisonEvents : 0);
    ASSERT_EQ(events.size(), 7U + finishing);
    EXPECT_EQ(events[0], log_ev("Preparing crawl queue..."));
    EXPECT_EQ(events[1], log_ev("Discovered 1 page(s) for capture."));
    EXPECT_EQ(events[2], browser_ev());
    EXPECT_EQ(events[3], status_ev("Capturing 1/1: " + url));
    // The status line comes from the typed start of the capture.
    const auto* capture = std::get_if<CaptureStartedEvent>(&typed[3]);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(*capture, (CaptureStartedEvent{1, 1, url}));
    ASSERT_EQ(events[4]["type"], "page");
    const Json& page = events[4]["page"];
    EXPECT_EQ(page["status"], "success") << page.dump();
    EXPECT_EQ(page["url_requested"], url);
    EXPECT_EQ(page["title"], "Home");
    EXPECT_EQ(page["screenshot"], shot.string());
    EXPECT_EQ(page.back(), 0) << "depth comes last";
    EXPECT_EQ(std::prev(page.end()).key(), "depth");
    EXPECT_EQ(events[5], progress_ev(100.0));
    EXPECT_EQ(events[6], log_ev("SUCCESS: " + url));
    EXPECT_EQ(tail(events, finishing), finishing_events(w, false, first_run));
    // The line that announces the report carries the report's path for the window; no other does.
    for (std::size_t i = 0; i < typed.size(); ++i) {
      const auto* line = std::get_if<LogEvent>(&typed[i]);
      if (line == nullptr) continue;
      const bool announces = i + finishing - 1 == typed.size();
      EXPECT_EQ(line->report, announces ? std::optional<fs::path>(w.report_path) : std::nullopt) << i;
    }
    first_run = w.run_id;

    EXPECT_TRUE(is_png(shot));
    // With the default folder names the report's image source is "../screenshots/<name>".
    EXPECT_NE(read_text(w.report_path).find("<img src=\"../screenshots/" + shot.filename().string() + "\""),
              std::string::npos);
    const Json expected_settings = {{"url", url},
                                    {"tor_enabled", false},
                                    {"rotate_before_each_page", false},
                                    {"follow_links", false},
                                    {"same_domain_only", true},
                                    {"download_files", false},
                                    {"max_depth", 1},
                                    {"max_pages", 25}};
    EXPECT_EQ(w.payload["settings"], expected_settings);
    ASSERT_EQ(w.payload["pages"].size(), 1U);
    EXPECT_EQ(w.payload["pages"][0], page);
    EXPECT_EQ(w.payload["crawl_log"].size(), 1U);
    EXPECT_EQ(w.payload["files"], Json::array());
    EXPECT_EQ(w.payload["errors"], Json::array());
    EXPECT_TRUE(fs::is_directory(h.base() / "downloads"));
    EXPECT_EQ(h.active_client.get(), nullptr);
    EXPECT_EQ(h.active_child.get(), nullptr);

    auto shots = files_under(h.base() / "screenshots");
    std::sort(shots.begin(), shots.end());
    if (round == 0) {
      ASSERT_EQ(shots, std::vector<fs::path>{shot});
      first_write = fs::last_write_time(shot);
    } else {
      ASSERT_EQ(shots, (std::vector<fs::path>{shot, first_shot}));  // "-" sorts before "."
      EXPECT_EQ(fs::last_write_time(first_shot), first_write);
    }
  }
}

// The crawl gets the page, the browser then gets an error status with no body: the browser's error
// page is the capture, and the record and the Live Log say so once each, beside the note that the
// page's own answer failed.
TEST(RunPipeline, BrowserErrorPageIsCapturedAndNoted) {
  LocalServer srv;
  serve_html_then_empty_404(srv, "/", html_page("Home", {}));
  srv.start();
  const std::string url = srv.url("/");
  Harness h(url);
  ASSERT_FALSE(h.run().run_failure);
  const auto events = h.drain();
  const Written w = written_files(events, h.base());
  const std::string note = test::empty_404_note(url);
  const std::string failed = test::failed_page_note(url, 404);
  ASSERT_GE(events.size(), 9U);
  EXPECT_EQ(events[4]["page"]["status"], "success") << events[4].dump();
  EXPECT_EQ(events[6], log_ev("SUCCESS: " + url));
  EXPECT_EQ(events[7], log_ev(note));
  EXPECT_EQ(events[8], log_ev(failed));
  EXPECT_EQ(w.payload["errors"], Json::array({note, failed}));
}

// A site of pages that real sites serve and that once spoiled a run. The start page is in
// windows-1251 and links, with a Cyrillic path and query, to a Shift_JIS page that the server
// answers only at the address a browser requests. Beside it: a page whose script loops for good
// once loaded, one whose interval starts the loop again, an app shell whose content scrolls in a
// full-height element, and a page that answers the crawl but gives the browser an empty 404. The run
// ends with every page captured, and the record says which pages lost their scripts or showed the
// browser's error page.
TEST(RunPipeline, SiteOfRealWebPagesIsCapturedWhole) {
  const std::string legacy_target = "/%D1%81%D1%82%D1%80%D0%B0%D0%BD%D0%B8%D1%86%D0%B0.html?q=%C6";
  const std::vector<std::string> band_colours = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff", "#00ffff"};
  LocalServer srv;
  // "Привет", and the link to "/страница.html?q=Ж", in windows-1251 bytes; only the page names
  // its encoding.
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><html><head><meta charset=\"windows-1251\"><title>\xCF\xF0\xE8\xE2\xE5\xF2</title></head>"
        "<body><p><a href=\"/\xF1\xF2\xF0\xE0\xED\xE8\xF6\xE0.html?q=\xC6\">\xF1\xF2\xF0\xE0\xED\xE8\xF6\xE0</a></p>"
        "<p><a href=\"/loop-after-load\">loop</a></p><p><a href=\"/loop-restarts\">interval</a></p>"
        "<p><a href=\"/app-shell\">app</a></p><p><a href=\"/gone\">gone</a></p></body></html>",
        "text/html");
  });
  const std::string green = "<div style=\"height:3000px;background:#00ff00\"></div>";
  serve_html(srv, "/loop-after-load",
             "<!doctype html><title>Spins after load</title><body style=\"margin:0\">" + green +
                 "<script>addEventListener('load', () => setTimeout(() => { for(;;){} }, 0))</script></body>");
  serve_html(srv, "/loop-restarts",
             "<!doctype html><title>Spins again</title><body style=\"margin:0\">" + green +
                 "<script>addEventListener('load', () => setInterval(() => { for(;;){} }, 50))</script></body>");
  std::string bands;
  for (const auto& colour : band_colours) bands += "<div style=\"height:1000px;background:" + colour + "\"></div>";
  serve_html(srv, "/app-shell",
             "<!doctype html><html><head><title>App shell</title><style>html,body{height:100%;margin:0;"
             "overflow:hidden}#main{height:100%;overflow-y:auto}</style></head><body><div id=\"main\">" +
                 bands + "</div></body></html>");
  // The crawl asks first and gets the page; the browser then gets an empty 404.
  serve_html_then_empty_404(srv, "/gone", html_page("Here for the crawl", {}));
  // The Shift_JIS page "日本語", only at the address the browser's rules give the link.
  srv.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.target != legacy_target) {
      res.status = 404;
      return;
    }
    res.set_content(
        "<!doctype html><html><head><title>\x93\xFA\x96{\x8C\xEA</title></head><body><h1>\x93\xFA\x96{"
        "\x8C\xEA</h1></body></html>",
        "text/html; charset=Shift_JIS");
  });
  srv.start();

  Harness h(srv.url("/"));
  h.request.follow_links = true;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    EXPECT_FALSE(h.run().run_failure);
    finished = true;
  });
  const bool ended =
      wait_until([&] { return finished.load(); }, std::chrono::minutes(10), std::chrono::milliseconds(100));
  if (!ended) h.stop_like_window();
  worker.join();
  ASSERT_TRUE(ended) << "hang guard: the run did not end";

  const auto events = h.drain();
  const Written w = written_files(events, h.base());
  EXPECT_EQ(tail(events, kFinishingEvents), finishing_events(w, false));
  const std::map<std::string, std::string> titles = {
      {srv.url("/"), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {srv.url(legacy_target), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {srv.url("/loop-after-load"), "Spins after load"},
      {srv.url("/loop-restarts"), "Spins again"},
      {srv.url("/app-shell"), "App shell"},
      {srv.url("/gone"), ""},
  };
  std::map<std::string, Json> pages;
  for (const Json& page : w.payload["pages"]) pages[page.value("url_requested", "")] = page;
  ASSERT_EQ(pages.size(), titles.size()) << w.payload["pages"].dump(2);
  for (const auto& [url, title] : titles) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(pages.contains(url)) << w.payload["pages"].dump(2);
    const Json& page = pages[url];
    EXPECT_EQ(page["status"], "success") << page.dump();
    // The browser's own error page has a title of the browser's choosing.
    if (!title.empty()) {
      EXPECT_EQ(page["title"], title);
    }
    const fs::path shot = page.value("screenshot", "");
    EXPECT_TRUE(is_png(shot)) << shot;
    EXPECT_GT(test::png_size(shot).height, 0U);
  }
  for (const char* loop : {"/loop-after-load", "/loop-restarts"}) {
    const fs::path shot = pages[srv.url(loop)].value("screenshot", "");
    EXPECT_EQ(test::pixel_at(shot, 100, 100), (std::array<int, 3>{0, 255, 0})) << loop << ": the page is painted";
  }

  // The app shell is captured through its scrolling element: far taller than the 600 px viewport,
  // clamped at the 3000 px maximum, with each band at its place.
  const Json& shell = pages[srv.url("/app-shell")];
  EXPECT_EQ(shell["page_height"], 3000);
  const fs::path shell_png = shell.value("screenshot", "");
  EXPECT_EQ(test::png_size(shell_png).height, 3000U);
  for (unsigned band = 0; band < 3; ++band) {
    const std::string& hex = band_colours[band];
    const std::array<int, 3> rgb = {std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
                                    std::stoi(hex.substr(5, 2), nullptr, 16)};
    EXPECT_EQ(test::pixel_at(shell_png, 400, 1000 * band + 500), rgb) << "band " << band;
  }

  const std::set<std::string> want_errors = {
      "Scripts of " + srv.url("/loop-after-load") +
          " were stopped because they held the page; the screenshot shows what was painted.",
      "Scripts of " + srv.url("/loop-restarts") +
          " were stopped because they held the page; the screenshot shows what was painted.",
      test::empty_404_note(srv.url("/gone")),
      test::failed_page_note(srv.url("/gone"), 404),
  };
  std::multiset<std::string> errors;
  for (const Json& line : w.payload["errors"]) errors.insert(line.get<std::string>());
  EXPECT_EQ(errors, std::multiset<std::string>(want_errors.begin(), want_errors.end())) << w.payload["errors"].dump(2);
  for (const Json& page : w.payload["pages"]) {
    std::cout << page["url_requested"] << ": elapsed_ms " << page["elapsed_ms"] << std::endl;
  }
}

TEST(RunPipeline, CrawlFollowsLinksUpToMaxPages) {
  LocalServer srv;
  serve_html(srv, "/", html_page("Start", {"/d", "/c", "/b", "/a", "mailto:x@example.com", "#top"}));
  for (const char* p : {"/a", "/b", "/c", "/d"}) serve_html(srv, p, html_page(std::string("Page ") + p, {}));
  srv.start();

  Harness h(srv.url("/"));
  h.request.follow_links = true;
  h.request.max_pages = 3;
  ASSERT_FALSE(h.run().run_failure);
  const auto events = h.drain();
  const Written w = written_files(events, h.base());

  const std::vector<std::pair<std::string, long long>> expected = {
      {srv.url("/"), 0}, {srv.url("/a"), 1}, {srv.url("/b"), 1}};
  std::vector<Json> want = {log_ev("Preparing crawl queue..."), log_ev("Discovered 3 page(s) for capture."),
                            browser_ev()};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [url, depth] = expected[i];
    const long long idx = static_cast<long long>(i) + 1;
    want.push_back(status_ev("Capturing " + std::to_string(idx) + "/3: " + url));
    Json page = w.payload["pages"][i];
    EXPECT_EQ(page["url_requested"], url);
    EXPECT_EQ(page["depth"], depth);
    EXPECT_EQ(page["status"], "success") << page.dump();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%03lld_", idx);
    const fs::path shot = h.base() / "screenshots" / (prefix + url_to_filename(url));
    EXPECT_EQ(page["screenshot"], shot.string());
    EXPECT_TRUE(is_png(shot)) << shot;
    want.push_back(Json{{"type", "page"}, {"page", page}});
    want.push_back(progress_ev(static_cast<double>(idx) / 3.0 * 100.0));
    want.push_back(log_ev("SUCCESS: " + url));
  }
  for (auto& ev : finishing_events(w, false)) want.push_back(ev);
  EXPECT_EQ(events, want);
  EXPECT_EQ(w.payload["pages"].size(), 3U);
  EXPECT_EQ(w.payload["settings"]["follow_links"], true);
  EXPECT_EQ(w.payload["settings"]["max_pages"], 3);
}

// A run log that cannot be written ends the run there: no later event, no report.
TEST(RunPipeline, LogWriteFailureEndsTheRun) {
  // While the run crawls, its log's reserved name (and its journal's) is taken by a folder: the run
  // may not replace anything but its own file, so the log cannot be written.
  LocalServer srv;
  fs::path logs;
  std::size_t taken = 0;
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::vector<fs::path> reserved;
    for (const auto& entry : fs::directory_iterator(logs)) reserved.push_back(entry.path());
    for (const auto& path : reserved) {
      fs::remove(path);
      fs::create_directory(path);
    }
    taken = reserved.size();
    res.status = 404;
  });
  srv.start();
  Harness h(srv.url("/"));
  logs = h.base() / "logs";
  const RunEndedEvent ended = h.run();
  EXPECT_TRUE(ended.run_failure);
  EXPECT_EQ(ended.not_written, std::vector<OwedFile>{OwedFile::kJsonLog});
  EXPECT_EQ(taken, 2U);  // the log and the journal
  const auto events = h.drain();
  ASSERT_EQ(events.size(), 3U) << Json(events).dump(2);
  EXPECT_EQ(events[0], log_ev("Preparing crawl queue..."));
  EXPECT_EQ(events[1], log_ev(std::string("Pipeline error: ") + kNoPages));
  // The start URL's own failure follows on a line of its own.
  EXPECT_EQ(events[2]["type"], "log");
  EXPECT_TRUE(events[2]["message"].get<std::string>().starts_with("HTTP 404 Not Found for url: " + srv.url("/")))
      << events[2];
  EXPECT_TRUE(files_under(h.base()).empty());
}

// A start URL that gives no page: the run still writes both files and finishes normally. The
// Output Base Dir goes through a symbolic link and a ".." segment, which the logged paths resolve.
TEST(RunPipeline, StartUrlWithoutPagesStillWritesBothFiles) {
  LocalServer srv;
  srv.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.start();
  const ClosedPort closed;
  const std::string cases[] = {closed.url(), srv.url("/gone")};
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    Harness h(url);
    fs::create_directories(h.wd / "real");
    fs::create_directory_symlink(h.wd / "real", h.wd / "link");
    h.request.output_dir = "link/sub/../x";
    ASSERT_FALSE(h.run().run_failure);
    const auto events = h.drain();
    const fs::path base = fs::canonical(h.wd.path()) / "real" / "x";
    const Written w = written_files(events, base);

    ASSERT_EQ(w.payload["crawl_log"].size(), 1U);
    ASSERT_TRUE(w.payload["crawl_log"][0]["error"].is_string()) << w.payload["crawl_log"];
    // After the "No pages were discovered" line, the start URL's failure exactly as the crawl log
    // holds it.
    std::vector<Json> want = {log_ev("Preparing crawl queue..."), log_ev(std::string("Pipeline error: ") + kNoPages),
                              log_ev(w.payload["crawl_log"][0]["error"].get<std::string>())};
    for (auto& ev : finishing_events(w, false)) want.push_back(ev);
    EXPECT_EQ(events, want);
    EXPECT_EQ(w.payload["errors"], Json::array({kNoPages}));
    EXPECT_EQ(w.payload["pages"], Json::array());
    EXPECT_TRUE(files_under(base / "screenshots").empty());
  }
}

// Stop while the crawl waits for the server: with no page found the run ends on "no pages", with
// a page found it ends on the stop notice before capturing anything; both read "Stopped.". The
// run's end says both at once: stopped, and no page found or none captured.
TEST(RunPipeline, StopDuringCrawl) {
  struct Case {
    const char* blocked_path;
    std::vector<std::string> errors;
    std::optional<std::string> pipeline_error;
    bool pages_found;
  };
  const Case cases[] = {{"/", {kNoPages}, kNoPages, false}, {"/a", {kStopped}, std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked_path);
    Gate gate;
    std::atomic<bool> reached{false};
    LocalServer srv;
    srv.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == c.blocked_path) {
        reached = true;
        gate.wait();
      }
      res.set_content(html_page("P", {"/a", "/b"}), "text/html");
    });
    srv.start();

    Harness h(srv.url("/"));
    h.request.follow_links = true;
    RunEndedEvent ended;
    std::thread worker([&] { ended = h.run(); });
    EXPECT_TRUE(wait_until([&] { return reached.load(); }));
    h.stop_like_window();
    worker.join();
    gate.open();

    EXPECT_TRUE(ended.stopped);
    EXPECT_EQ(ended.stop_signal, StopSignal::kNone);
    EXPECT_EQ(ended.pipeline_error, c.pipeline_error);
    EXPECT_EQ(ended.pages_found > 0, c.pages_found) << ended.pages_found;
    EXPECT_EQ(ended.pages_captured + ended.pages_in_error, 0);
    EXPECT_EQ(ended.run_failure, std::nullopt);
    EXPECT_TRUE(ended.not_written.empty());
    const auto events = h.drain();
    const Written w = written_files(events, h.base());
    EXPECT_EQ(w.payload["errors"], Json(c.errors));
    EXPECT_EQ(w.payload["pages"], Json::array());
    EXPECT_EQ(tail(events, kFinishingEvents), finishing_events(w, true));
    EXPECT_TRUE(files_under(h.base() / "screenshots").empty());
  }
}

// The capture processes of `supervisor` running now: the program, started by `supervisor`, with an
// environment that names their folder under the private root (a forked child shows it only once it
// runs the program; a browser inherits the environment, and is forked by the capture process).
int capture_processes_running(pid_t supervisor = ::getpid()) {
  const std::string marker = std::string(kProfileParentEnv) + "=" + tmp_root.path().string() + "/";
  const fs::path program = fs::path(SKIMROOK_BINARY_DIR "/skimrook").lexically_normal();
  int running = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != program) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != supervisor || state == "Z") continue;
    if (read_text(entry.path() / "environ").find(marker) != std::string::npos) ++running;
  }
  return running;
}

// The most capture processes seen at once while it exists, looked at every few milliseconds.
class CaptureProcessPeak {
 public:
  CaptureProcessPeak()
      : thread_([this] {
          while (!done_.load()) {
            peak_ = std::max(peak_.load(), capture_processes_running());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~CaptureProcessPeak() { finish(); }
  CaptureProcessPeak(const CaptureProcessPeak&) = delete;
  CaptureProcessPeak& operator=(const CaptureProcessPeak&) = delete;
  int finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// Stop while Chromium waits for a page that never settles: the page is listed as stopped, the
// stop notice comes last, the second page is never started, and no child is left.
TEST(RunPipeline, StopDuringCapture) {
  for (const auto& [window_ends_child, launch_ahead] :
       std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(window_ends_child ? "window ends the child" : "supervisor ends the child");
    SCOPED_TRACE(launch_ahead ? "the next page's child started ahead" : "one child at a time");
    Gate gate;
    std::atomic<bool> loading{false};
    std::atomic<int> next_loaded{0};
    LocalServer srv;
    serve_html(srv, "/", html_page("Slow", {"/next"}, "<img src=\"/hang.png\">"));
    srv.server().Get("/next", [&](const httplib::Request& req, httplib::Response& res) {
      if (from_browser(req)) ++next_loaded;
      res.set_content(html_page("Next", {}), "text/html");
    });
    srv.server().Get("/hang.png", [&](const httplib::Request&, httplib::Response& res) {
      loading = true;
      gate.wait();
      res.status = 404;
    });
    srv.start();

    Harness h(srv.url("/"));
    h.request.follow_links = true;
    if (launch_ahead) h.cfg.with([](Json& cfg) { cfg["browser"]["launch_ahead"] = true; });
    std::thread worker([&] { EXPECT_FALSE(h.run().run_failure); });
    std::shared_ptr<CaptureChild> child;
    EXPECT_TRUE(wait_until([&] {
      if (!child) child = h.active_child.get();
      return child != nullptr && loading.load();
    }));
    if (launch_ahead) {
      EXPECT_TRUE(wait_until([] { return capture_processes_running() == 2; }))
          << "the next page's child was not started ahead";
    }
    if (window_ends_child) {
      h.stop_like_window();
    } else {
      h.stop.set();
    }
    worker.join();
    gate.open();

    const auto events = h.drain();
    const Written w = written_files(events, h.base());
    const std::string url = srv.url("/");
    ASSERT_EQ(w.payload["pages"].size(), 1U);
    const Json& page = w.payload["pages"][0];
    EXPECT_EQ(page["status"], "stopped");
    EXPECT_EQ(page["url_requested"], url);
    EXPECT_EQ(page["depth"], 0);
    EXPECT_EQ(w.payload["errors"].back(), kStopped);
    EXPECT_EQ(tail(events, kFinishingEvents), finishing_events(w, true));
    EXPECT_EQ(tail(events, kFinishingEvents + 1)[0], log_ev("STOPPED: " + url));
    for (const Json& ev : events) EXPECT_NE(ev, status_ev("Capturing 2/2: " + srv.url("/next")));
    EXPECT_EQ(next_loaded.load(), 0) << "a browser loaded the page that was never started";
    EXPECT_EQ(h.active_child.get(), nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(child->alive());
    EXPECT_EQ(capture_processes_running(), 0);
    EXPECT_EQ(test::wait_until_no_process_mentions(tmp_root.path().string()), std::vector<int>{});
  }
}

// A field that cannot be read, or a missing configuration section, ends the run in its setup:
// it throws, sends nothing and writes no file; the folders made before the failure stay.
TEST(RunPipeline, SetupFailures) {
  struct Case {
    const char* name;
    Setting<long long> RunRequest::*field;
    const char* value;  // as typed into the field
    const char* output_dir;
    fs::path base_below_wd;  // where the folders must appear
    std::string message;
  };
  const Case cases[] = {
      {"max_pages", &RunRequest::max_pages, "abc", "", "", "expected floating-point number but got \"abc\""},
      {"max_depth", &RunRequest::max_depth, "x", "~/shots", "~/shots", "expected floating-point number but got \"x\""},
      {"viewport_width", &RunRequest::viewport_width, "wide", "a/./b/../c/", "a/c",
       "expected floating-point number but got \"wide\""},
      {"timeout_ms", &RunRequest::timeout_ms, "soon", "deep/er", "deep/er",
       "expected floating-point number but got \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h("http://127.0.0.1:9/");
    h.request.*c.field = read_whole_field(c.value);
    h.request.output_dir = c.output_dir;
    EXPECT_EQ(h.run().run_failure, c.message);
    EXPECT_TRUE(h.drain().empty());
    const fs::path base = fs::canonical(h.wd.path()) / c.base_below_wd;
    for (const char* folder : {"screenshots", "downloads", "logs", "reports"}) {
      EXPECT_TRUE(fs::is_directory(base / folder)) << base / folder;
    }
    EXPECT_TRUE(files_under(h.wd.path()).empty());
  }

  Harness h("http://127.0.0.1:9/");
  h.cfg.with([](Json& cfg) { cfg.erase("output"); });
  EXPECT_TRUE(h.run().run_failure);
  EXPECT_TRUE(h.drain().empty());
  EXPECT_FALSE(fs::exists(h.wd / "out"));
}

// crawl.parallel_requests sets how many crawl requests are in flight at once: six when the key is
// absent, one at a time for 1 and for anything below 1; a value that is not a whole number fails
// the run before anything is sent. The four pages below the start page each wait until the
// expected number of requests has met; the run is stopped once all four were asked for.
TEST(RunPipeline, ParallelRequestsSettingSetsTheCrawlRequestsInFlight) {
  test::InFlightMeter meter;
  std::atomic<int> asked{0};
  LocalServer srv;
  srv.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/") {
      meter.enter();
      meter.leave();
      ++asked;
    }
    res.set_content(html_page("P", {"/a", "/b", "/c", "/d"}), "text/html");
  });
  srv.start();
  struct Case {
    const char* name;
    Json value;  // null: the key is absent
    int in_flight;
  };
  const Case cases[] = {{"absent", nullptr, 4}, {"1", 1, 1}, {"2", 2, 2}, {"0", 0, 1}, {"-3", -3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meter.reset(c.in_flight);
    asked = 0;
    Harness h(srv.url("/"));
    h.request.follow_links = true;
    if (!c.value.is_null()) h.cfg.with([&](Json& cfg) { cfg["crawl"]["parallel_requests"] = c.value; });
    std::thread worker([&] { EXPECT_FALSE(h.run().run_failure); });
    EXPECT_TRUE(wait_until([&] { return asked.load() == 4; }));
    h.stop_like_window();
    worker.join();
    EXPECT_EQ(meter.peak(), c.in_flight);
  }

  Harness h(srv.url("/"));
  h.cfg.with([](Json& cfg) { cfg["crawl"]["parallel_requests"] = "many"; });
  EXPECT_EQ(h.run().run_failure, "configuration key crawl.parallel_requests is not a whole number");
  EXPECT_TRUE(h.drain().empty());
}

// The first image source of a report, percent-decoded (a folder name may hold characters that
// URLs reserve).
std::string first_image_source(const std::string& html) {
  const std::string marker = "<img src=\"";
  const auto start = html.find(marker);
  if (start == std::string::npos) return "";
  const auto end = html.find('"', start + marker.size());
  const std::string raw = html.substr(start + marker.size(), end - start - marker.size());
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      decoded += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  return decoded;
}

// Every output folder named otherwise (the screenshots' absolute and with a space, the logs'
// nested, the reports' holding a "#"): each file lands in its folder and the report's image
// source leads from the report's folder to the screenshot.
TEST(RunPipeline, RenamedOutputFoldersKeepTheReportsImagesWorking) {
  LocalServer srv;
  serve_html(srv, "/", html_page("Home", {"/files/a.pdf"}));
  srv.server().Get("/files/a.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("%PDF-1.4 fixture", "application/pdf");
  });
  srv.start();
  const std::string url = srv.url("/");

  Harness h(url);
  h.live.set_download_files(true);
  const fs::path shots = fs::canonical(h.wd.path()) / "elsewhere" / "page images";
  h.cfg.with([&](Json& cfg) {
    cfg["output"]["screenshot_dir"] = shots.string();
    cfg["output"]["log_dir"] = "journal/runs";
    cfg["output"]["report_dir"] = "html #1";
    cfg["downloads"]["save_dir"] = "got";
  });
  ASSERT_FALSE(h.run().run_failure);
  const auto events = h.drain();
  const test::SavedPaths saved = test::saved_paths(events);
  EXPECT_EQ(fs::path(saved.log).parent_path(), h.base() / "journal" / "runs");
  EXPECT_EQ(fs::path(saved.report).parent_path(), h.base() / "html #1");
  ASSERT_TRUE(fs::is_regular_file(saved.log));
  ASSERT_TRUE(fs::is_regular_file(saved.report));
  const Json payload = parse_json(read_text(saved.log));

  ASSERT_EQ(payload["pages"].size(), 1U);
  const fs::path shot = payload["pages"][0]["screenshot"].get<std::string>();
  EXPECT_EQ(payload["pages"][0]["status"], "success") << payload["pages"][0];
  EXPECT_EQ(shot.parent_path(), shots);
  EXPECT_TRUE(is_png(shot)) << shot;
  ASSERT_EQ(payload["files"].size(), 1U);
  EXPECT_EQ(payload["files"][0]["saved_to"], (h.base() / "got" / "a.pdf").string());
  EXPECT_FALSE(fs::exists(h.base() / "screenshots"));
  EXPECT_FALSE(fs::exists(h.base() / "reports"));

  const std::string src = first_image_source(read_text(saved.report));
  ASSERT_FALSE(src.empty());
  EXPECT_TRUE(fs::path(src).is_relative()) << src;
  EXPECT_EQ((fs::path(saved.report).parent_path() / src).lexically_normal(), shot) << src;

  // The hash list names every file inside the base folder, and leaves out (and says so) the
  // screenshot outside it, whose path it may not show.
  std::string hash_list;
  bool left_out_told = false;
  for (const Json& ev : events) {
    const std::string msg = ev.value("message", "");
    if (msg.starts_with("Hash list saved: ")) hash_list = msg.substr(17);
    left_out_told |= msg == "The hash list leaves out 1 file(s) outside the Output Base Dir.";
  }
  ASSERT_FALSE(hash_list.empty());
  EXPECT_TRUE(left_out_told);
  const std::string listed = read_text(hash_list);
  EXPECT_EQ(listed.find("page images"), std::string::npos) << listed;
  EXPECT_NE(listed.find("  got/a.pdf\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("  journal/runs/" + fs::path(saved.log).filename().string() + "\n"), std::string::npos)
      << listed;
}

// The User-Agent, typed in the window or stored in the settings file, is the one that both the
// crawl's requests and the browser's (the page and its image) send; a typed one wins.
TEST(RunPipeline, UserAgentReachesTheCrawlAndTheBrowser) {
  LocalServer srv;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // path, User-Agent
  serve_html(srv, "/", html_page("Home", {}, "<img src=\"/pixel.svg\" width=\"10\" height=\"10\">"));
  srv.server().Get("/pixel.svg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", "image/svg+xml");
  });
  srv.server().set_logger([&](const httplib::Request& req, const httplib::Response&) {
    const std::lock_guard lock(mutex);
    seen.emplace_back(req.path, req.get_header_value("User-Agent"));
  });
  srv.start();

  struct Case {
    std::string name;
    std::string typed;
    Json stored;  // null: the key left out
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"typed", " Typed-Agent/1.0 (test) ", nullptr, "Typed-Agent/1.0 (test)"},
      {"stored", "", "Stored-Agent/2.0", "Stored-Agent/2.0"},
      {"typed wins over stored", "Typed-Agent/3.0", "Stored-Agent/3.0", "Typed-Agent/3.0"},
      {"typed wins over stored non-text", "Typed-Agent/4.0", 42, "Typed-Agent/4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(mutex);
      seen.clear();
    }
    Harness h(srv.url("/"));
    h.request.user_agent = c.typed;
    if (!c.stored.is_null()) h.cfg.with([&](Json& cfg) { cfg["browser"]["user_agent"] = c.stored; });
    ASSERT_FALSE(h.run().run_failure);
    const Written w = written_files(h.drain(), h.base());
    ASSERT_EQ(w.payload["pages"].size(), 1U);
    EXPECT_EQ(w.payload["pages"][0]["status"], "success") << w.payload["pages"][0];

    const std::lock_guard lock(mutex);
    int pages = 0;
    int images = 0;
    for (const auto& [path, agent] : seen) {
      EXPECT_EQ(agent, c.sent) << path;
      pages += path == "/" ? 1 : 0;
      images += path == "/pixel.svg" ? 1 : 0;
    }
    EXPECT_GE(pages, 2) << "the crawl's request and the browser's";
    EXPECT_GE(images, 1) << "only the browser asks for the image";
  }
}

// A stored User-Agent that is not text ends the run before it starts, when none is typed.
TEST(RunPipeline, StoredUserAgentThatIsNotTextStopsTheRun) {
  for (const Json& stored : {Json(42), Json(true), Json::array({"Agent"}), Json::object({{"ua", "Agent"}})}) {
    SCOPED_TRACE(stored.dump());
    Harness h("http://127.0.0.1:9/");
    h.request.user_agent = "  ";
    h.cfg.with([&](Json& cfg) { cfg["browser"]["user_agent"] = stored; });
    EXPECT_EQ(h.run().run_failure, "configuration key browser.user_agent is not text");
    EXPECT_TRUE(h.drain().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Rotation before each page

// A real tor with a control port (cookie authentication, no network at all), and a SOCKS port
// only when asked for one.
class TorDaemon {
 public:
  // With a SOCKS port, tor is told to serve a port that a ClosedPort holds: under DisableNetwork
  // tor opens no listener, and no test running in parallel can take that port meanwhile.
  explicit TorDaemon(bool with_socks_port = false) {
    if (with_socks_port) socks_hold_ = std::make_unique<test::ClosedPort>();
    socks_port_ = socks_hold_ ? socks_hold_->port() : 0;
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const std::string socks = socks_port_ != 0 ? "127.0.0.1:" + std::to_string(socks_port_) : "0";
    // Tor picks its own control port and writes it to a file: no port is chosen here and then
    // taken by a test running in parallel.
    write_text(dir_ / "torrc", "SocksPort " + socks + "\nControlPort 127.0.0.1:auto\nControlPortWriteToFile " +
                                   (dir_ / "control_port").string() + "\nCookieAuthentication 1\nDataDirectory " +
                                   data.string() + "\nClientOnly 1\nDisableNetwork 1\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"tor", "-f", (dir_ / "torrc").string(), "--defaults-torrc", "/dev/null", "--quiet"});
    control_port_ = test::wait_for_tor_control_port(process_->pid(), dir_ / "control_port");
    if (!wait_until([&] { return fs::exists(data / "control_auth_cookie"); }, std::chrono::seconds(10))) {
      throw std::runtime_error("tor did not start");
    }
  }
  [[nodiscard]] int control_port() const { return control_port_; }
  [[nodiscard]] int socks_port() const { return socks_port_; }

 private:
  TempDir dir_;
  int control_port_ = 0;
  int socks_port_ = 0;
  std::unique_ptr<test::ClosedPort> socks_hold_;
  std::unique_ptr<Process> process_;
};

// Both boxes on: a rotation line between the page's status and its capture, whether the rotation
// worked or not; the traffic goes through the SOCKS proxy chosen at the start. The proxy connects
// out from 127.0.0.2, so the site sees whether each request (the crawl's and the browser's) came
// through it.
TEST(RunPipeline, RotatesBeforeEachPage) {
  TorDaemon tor;
  Microsocks socks("127.0.0.2");
  LocalServer srv;
  serve_html(srv, "/", html_page("Home", {}));
  std::mutex clients_mutex;
  std::vector<std::string> clients;
  srv.server().set_logger([&](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(clients_mutex);
    clients.push_back(req.remote_addr);
  });
  srv.start();
  const std::string url = srv.url("/");

  struct Case {
    int control_port;
    std::string message_prefix;
  };
  const ClosedPort closed;
  const Case cases[] = {{tor.control_port(), "Tor NEWNYM signal sent successfully."},
                        {closed.port(), "Tor NEWNYM failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_prefix);
    Harness h(url);
    h.live.set_tor_enabled(true);
    h.live.set_rotate_before_each_page(true);
    h.request.socks_proxy = " " + socks.url() + " ";
    h.live.set_control_host(" 127.0.0.1 ");
    h.live.set_control_port(c.control_port);
    ASSERT_FALSE(h.run().run_failure);
    const auto events = h.drain();
    const Written w = written_files(events, h.base());

    ASSERT_EQ(events.size(), 14U);
    EXPECT_EQ(events[3], status_ev("Capturing 1/1: " + url));
    ASSERT_EQ(events[4]["type"], "log");
    EXPECT_TRUE(events[4]["message"].get<std::string>().starts_with(c.message_prefix)) << events[4];
    EXPECT_EQ(events[5]["type"], "page");
    EXPECT_EQ(events[5]["page"]["status"], "success") << events[5];
    EXPECT_EQ(w.payload["settings"]["tor_enabled"], true);
    EXPECT_EQ(w.payload["settings"]["rotate_before_each_page"], true);
    EXPECT_EQ(w.payload["errors"], Json::array());
    std::lock_guard lock(clients_mutex);
    // The crawl's GET and at least the browser's load of the page.
    EXPECT_GE(clients.size(), 2U);
    for (const auto& client : clients) EXPECT_EQ(client, "127.0.0.2") << "a request went around the proxy";
    clients.clear();
  }
}

// Rotation on but the proxy off: no rotation. Downloads on: the page's files are fetched after
// its capture line.
TEST(RunPipeline, NoRotationWithoutProxyAndDownloadsAfterTheCapture) {
  LocalServer srv;
  serve_html(srv, "/", html_page("Home", {"/files/a.pdf", "/about"}));
  serve_html(srv, "/about", html_page("About", {}));
  srv.server().Get("/files/a.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("%PDF-1.4 fixture", "application/pdf");
  });
  srv.start();
  const std::string url = srv.url("/");

  Harness h(url);
  h.live.set_rotate_before_each_page(true);
  h.live.set_download_files(true);
  ASSERT_FALSE(h.run().run_failure);
  const auto events = h.drain();
  const Written w = written_files(events, h.base());

  for (const Json& ev : events) {
    EXPECT_FALSE(ev["type"] == "log" && ev["message"].get<std::string>().starts_with("Tor NEWNYM")) << ev;
  }
  ASSERT_EQ(events.size(), 14U);
  EXPECT_EQ(events[6], log_ev("SUCCESS: " + url));
  EXPECT_EQ(events[7], log_ev("FILE DOWNLOADED: " + srv.url("/files/a.pdf")));
  const fs::path saved = h.base() / "downloads" / "a.pdf";
  EXPECT_EQ(read_text(saved), "%PDF-1.4 fixture");
  ASSERT_EQ(w.payload["files"].size(), 1U);
  EXPECT_EQ(w.payload["files"][0]["saved_to"], saved.string());
  EXPECT_EQ(w.payload["settings"]["download_files"], true);
}

// A Control Port that is not a whole number, with both boxes on, ends the run at the Tor
// rotation before the first page: after that page's status event, before any capture.
TEST(RunPipeline, ControlPortLettersEndTheRunAtTheFirstPage) {
  Microsocks socks;
  LocalServer srv;
  serve_html(srv, "/", html_page("Home", {}));
  srv.start();
  const std::string url = srv.url("/");

  Harness h(url);
  h.live.set_tor_enabled(true);
  h.live.set_rotate_before_each_page(true);
  h.request.socks_proxy = socks.url();
  h.live.set_control_port(read_whole_field("abc"));
  ASSERT_FALSE(h.run().run_failure);
  const auto events = h.drain();
  const Written w = written_files(events, h.base());

  const std::string message = "expected floating-point number but got \"abc\"";
  std::vector<Json> want = {log_ev("Preparing crawl queue..."), log_ev("Discovered 1 page(s) for capture."),
                            browser_ev(), status_ev("Capturing 1/1: " + url), log_ev("Pipeline error: " + message)};
  for (auto& ev : finishing_events(w, false)) want.push_back(ev);
  EXPECT_EQ(events, want);
  EXPECT_EQ(w.payload["errors"], Json::array({message}));
  EXPECT_EQ(w.payload["pages"], Json::array());
  EXPECT_TRUE(files_under(h.base() / "screenshots").empty());
}

// ---------------------------------------------------------------------------------------------
// Tor readiness before the first request, and the proxy settings of the environment

// Collects a running run's events as they come.
struct EventWatch {
  Harness& h;
  std::vector<Json> seen;
  void take() {
    for (auto& ev : h.drain()) seen.push_back(std::move(ev));
  }
  [[nodiscard]] bool has_status_starting(const std::string& prefix) {
    take();
    for (const Json& ev : seen) {
      if (ev["type"] == "status" && ev["message"].get<std::string>().starts_with(prefix)) return true;
    }
    return false;
  }
};

bool has_message_starting(const std::vector<Json>& events, const std::string& prefix) {
  for (const Json& ev : events) {
    if (ev.contains("message") && ev["message"].get<std::string>().starts_with(prefix)) return true;
  }
  return false;
}

// A tor that cannot bootstrap (no network): the status line and the log show its phase, and Stop
// ends the wait at once instead of after its four page time-outs.
TEST(RunPipeline, WaitsWhileTorBootstrapsAndStopEndsTheWait) {
  TorDaemon tor(true);
  LocalServer srv;
  serve_html(srv, "/", html_page("Home", {}));
  srv.start();
  Harness h(srv.url("/"));
  h.live.set_tor_enabled(true);
  h.request.socks_proxy = "socks5://127.0.0.1:" + std::to_string(tor.socks_port());
  h.live.set_control_port(tor.control_port());
  h.request.timeout_ms = 60000;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_FALSE(h.run().run_failure);
    done = true;
  });
  EventWatch watch{h, {}};
  const bool waiting = wait_until([&] { return watch.has_status_starting("Waiting for Tor: "); });
  EXPECT_TRUE(waiting) << Json(watch.seen).dump(2);
  h.stop_like_window();
  const bool ended = wait_until([&] { return done.load(); }, std::chrono::seconds(60));
  worker.join();
  EXPECT_TRUE(ended) << "hang guard (the wait itself runs 240 s, Stop should end it at once)";
  watch.take();
  const std::vector<Json>& events = watch.seen;

  ASSERT_GE(events.size(), 3U) << Json(events).dump(2);
  EXPECT_EQ(events[0], log_ev("Preparing crawl queue..."));
  ASSERT_EQ(events[1]["type"], "status");
  const std::string phase = events[1]["message"];
  // "Waiting for Tor: 5% (connecting to a relay)": Tor's progress and its words for the phase.
  const std::regex shape(R"(Waiting for Tor: \d{1,2}% \([a-z][^()]*\))");
  EXPECT_TRUE(std::regex_match(phase, shape)) << phase;
  EXPECT_EQ(events[2], log_ev(phase));
  EXPECT_FALSE(has_message_starting(events, "Tor is still not ready")) << Json(events).dump(2);
  EXPECT_FALSE(has_message_starting(events, "Tor is ready")) << Json(events).dump(2);
  const Written w = written_files(events, h.base());
  EXPECT_EQ(w.payload["errors"], Json::array({kNoPages}));
  EXPECT_EQ(tail(events, kFinishingEvents), finishing_events(w, true));
}

// A control port whose Tor says where it stands. Ready at once: not a single extra event. Still
// bootstrapping: its phases on the status line and in the log, then "Tor is ready.". Never ready:
// the run goes on after four page time-outs. Another Tor (not serving the run's proxy port) is not
// waited for.
TEST(RunPipeline, TorReadinessFromTheControlPort) {
  Microsocks socks;
  LocalServer srv;
  serve_html(srv, "/", html_page("Home", {}));
  srv.start();
  const std::string url = srv.url("/");
  const std::string ours = "127.0.0.1:" + std::to_string(socks.port());
  const auto phases = [](std::vector<std::string> list) {
    auto next = std::make_shared<std::size_t>(0);
    return [list = std::move(list), next] {
      const std::string& phase = list[std::min(*next, list.size() - 1)];
      ++*next;
      return phase;
    };
  };
  const std::string p45 = "NOTICE BOOTSTRAP PROGRESS=45 TAG=loading_descriptors SUMMARY=\"Loading relay descriptors\"";
  const std::string p80 =
      "NOTICE BOOTSTRAP PROGRESS=80 TAG=ap_conn SUMMARY=\"Connecting to a relay to build circuits\"";
  const std::string p100 = "NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"";
  const std::string w45 = "Waiting for Tor: 45% (loading relay descriptors)";
  const std::string w80 = "Waiting for Tor: 80% (connecting to a relay to build circuits)";

  struct Case {
    std::string name;
    std::vector<std::string> phases;
    std::vector<std::string> socks_ports;
    long long timeout_ms;
    std::vector<Json> wait_events;  // between "Preparing crawl queue..." and "Discovered ..."
    bool asks_phase;
  };
  const std::vector<Case> cases = {
      {"ready", {p100}, {ours}, 15000, {}, true},
      {"bootstrapping",
       {p45, p45, p80, p100},
       {"[::1]:1 IsolateDestAddr", "unix:/run/x", ours + " IsolateSOCKSAuth"},
       15000,
       {status_ev(w45), log_ev(w45), status_ev(w80), log_ev(w80), status_ev("Tor is ready."), log_ev("Tor is ready.")},
       true},
      {"never ready",
       {p45},
       {std::to_string(socks.port())},
       1000,
       {status_ev(w45), log_ev(w45), status_ev("Tor is still not ready after 4 s; going on."),
        log_ev("Tor is still not ready after 4 s; going on.")},
       true},
      {"another tor", {p45}, {"127.0.0.1:1"}, 15000, {}, false},
      {"tor's default port", {p45}, {}, 15000, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControlPortStandIn control(
        test::tor_like({.methods = "NULL", .bootstrap_phase = phases(c.phases), .socks_ports = c.socks_ports}));
    Harness h(url);
    h.live.set_tor_enabled(true);
    h.request.socks_proxy = socks.url();
    h.live.set_control_port(control.port());
    h.request.timeout_ms = c.timeout_ms;
    ASSERT_FALSE(h.run().run_failure);
    const auto events = h.drain();
    ASSERT_GE(events.size(), 2 + c.wait_events.size()) << Json(events).dump(2);
    std::vector<Json> want = {log_ev("Preparing crawl queue...")};
    want.insert(want.end(), c.wait_events.begin(), c.wait_events.end());
    want.push_back(log_ev("Discovered 1 page(s) for capture."));
    want.push_back(browser_ev());
    EXPECT_EQ(std::vector<Json>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
    const auto lines = control.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GETINFO status/bootstrap-phase") > 0, c.asks_phase)
        << testing::PrintToString(lines);
  }
}

// With nothing listening at the proxy address, the Live Log says why no page was found: the start
// URL's failure unchanged, then where Tor was expected.
TEST(RunPipeline, NoPagesThroughARefusingProxyExplainWhy) {
  ClosedPort closed;
  ClosedPort no_control;
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(closed.port());
  Harness h("http://example.invalid/");
  h.live.set_tor_enabled(true);
  h.request.socks_proxy = proxy;
  h.live.set_control_port(no_control.port());
  ASSERT_FALSE(h.run().run_failure);
  const auto events = h.drain();
  const Written w = written_files(events, h.base());
  ASSERT_EQ(w.payload["crawl_log"].size(), 1U);
  const std::string failure = w.payload["crawl_log"][0]["error"];
  EXPECT_NE(failure.find("Failed to connect to 127.0.0.1 port " + std::to_string(closed.port())), std::string::npos)
      << failure;
  std::vector<Json> want = {
      log_ev("Preparing crawl queue..."), log_ev(std::string("Pipeline error: ") + kNoPages), log_ev(failure),
      log_ev("The proxy " + proxy + " refused the connection: Tor may not be running at that address.")};
  for (auto& ev : finishing_events(w, false)) want.push_back(ev);
  EXPECT_EQ(events, want);
  EXPECT_EQ(w.payload["errors"], Json::array({kNoPages}));
}

// A TCP listener that only counts who connects: the stand-in for a proxy named by the environment.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    srv_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back(req.target);
      res.status = 502;
    });
    srv_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(req.method + " " + req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.start();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }
  [[nodiscard]] std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  LocalServer srv_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Proxy variables in the program's environment change nothing: with the proxy on, every request
// of the crawl and the browser still goes through it (the site sees only the proxy's 127.0.0.2);
// with it off, nothing goes to the environment's proxy, so the record's tor_enabled is the truth.
// The capture child and its browser inherit the variables (checked in the browser's own
// environment). The browser maps envproxy.test to loopback, a name it would otherwise send to
// the environment's proxy (loopback addresses themselves never go to a proxy unasked).
TEST(RunPipeline, ProxyVariablesOfTheEnvironmentAreIgnored) {
  TempDir dir;
  ConnectionCounter env_proxy;
  Microsocks socks("127.0.0.2");
  std::mutex mutex;
  std::vector<std::string> requests;  // "peer path"
  LocalServer srv;
  srv.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(req.remote_addr + " " + req.path);
    }
    if (req.path == "/pixel.png") {
      res.set_content("not really a png", "image/png");
      return;
    }
    const std::string pixel = req.path == "/named" ? "http://envproxy.test:" + std::to_string(srv.port()) + "/pixel.png"
                                                   : std::string("/pixel.png");
    res.set_content(html_page("Env", {}, "<img src=\"" + pixel + "\">"), "text/html");
  });
  srv.start();

  const fs::path browser_env = dir / "browser-env";
  const fs::path wrapper = dir / "chromium";
  write_text(wrapper, "#!/bin/sh\nenv > '" + browser_env.string() + "'\nexec " + find_chromium().string() +
                          " '--host-resolver-rules=MAP envproxy.test 127.0.0.1' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);

  struct Case {
    std::string name;
    bool proxy_on;
    std::string path;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> expected_requests;
  };
  const std::string p = env_proxy.url();
  const std::vector<Case> cases = {
      {"proxy on",
       true,
       "/",
       {{"NO_PROXY", "*"}, {"no_proxy", "*"}, {"ALL_PROXY", p}, {"http_proxy", p}},
       {"127.0.0.2 /", "127.0.0.2 /", "127.0.0.2 /pixel.png"}},
      {"proxy off",
       false,
       "/named",
       {{"http_proxy", p}, {"https_proxy", p}, {"HTTPS_PROXY", p}, {"ALL_PROXY", p}, {"all_proxy", p}},
       {"127.0.0.1 /named", "127.0.0.1 /named", "127.0.0.1 /pixel.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      requests.clear();
    }
    auto env = c.env;
    env.emplace_back(kChromiumOverrideEnv, wrapper.string());
    test::ScopedEnv scoped(env);
    ClosedPort no_control;
    Harness h(srv.url(c.path));
    h.live.set_tor_enabled(c.proxy_on);
    h.request.socks_proxy = socks.url();
    h.live.set_control_port(no_control.port());
    ASSERT_FALSE(h.run().run_failure);
    const auto events = h.drain();
    const Written w = written_files(events, h.base());
    ASSERT_EQ(w.payload["pages"].size(), 1U) << w.payload.dump(2);
    EXPECT_EQ(w.payload["pages"][0]["status"], "success") << w.payload["pages"][0];
    EXPECT_EQ(w.payload["settings"]["tor_enabled"], c.proxy_on);
    std::vector<std::string> got;
    {
      std::lock_guard lock(mutex);
      got = requests;
    }
    // Whether the browser asks for /favicon.ico before the capture ends depends on timing; when it
    // does, that request too must come the expected way.
    const std::string favicon = c.expected_requests[0].substr(0, c.expected_requests[0].find(' ')) + " /favicon.ico";
    std::erase(got, favicon);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected_requests);
    EXPECT_EQ(env_proxy.seen(), std::vector<std::string>{});
    const std::string inherited = read_text(browser_env);
    for (const auto& [name, value] : c.env)
      EXPECT_NE(inherited.find(name + "=" + value + "\n"), std::string::npos) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Captures side by side

// The events without the status line (which names the page most recently started and so runs
// ahead), without the paths of the written files and without each page's own capture time.
std::vector<Json> ordered_outputs(const std::vector<Json>& events) {
  std::vector<Json> out;
  for (Json ev : events) {
    if (ev.value("type", "") == "status") continue;
    const std::string msg = ev.value("message", "");
    if (msg.starts_with("JSON log saved: ") || msg.starts_with("HTML report saved: ") ||
        msg.starts_with("Web archive saved: ") || msg.starts_with("Hash list saved: ")) {
      continue;
    }
    if (ev.contains("page")) ev["page"].erase("elapsed_ms");
    out.push_back(std::move(ev));
  }
  return out;
}

// Six pages, the first of which holds an image that arrives only once the browser has asked for
// three of the later pages (or after a guard time): with four captures side by side the first page
// finishes last, yet the run records and shows everything exactly as one capture at a time does,
// downloads included. The same holds with each page's child started ahead while the page before it
// is captured: two capture processes at a time, never more, and the same run.
TEST(RunPipeline, CapturesSideBySideKeepPageOrder) {
  std::mutex mutex;
  std::condition_variable cv;
  int later_pages_seen = 0;
  bool hold_first_page = false;
  bool first_page_overtaken = false;
  LocalServer srv;
  serve_html(srv, "/", html_page("Start", {"/p1", "/p2", "/p3", "/p4", "/p5"}, "<img src=\"/slow.png\">"));
  for (const char* p : {"/p1", "/p2", "/p3", "/p4", "/p5"}) {
    srv.server().Get(p, [&, p](const httplib::Request& req, httplib::Response& res) {
      if (from_browser(req)) {
        std::lock_guard lock(mutex);
        ++later_pages_seen;
        cv.notify_all();
      }
      res.set_content(html_page(std::string("Page ") + p, {std::string("/f") + p + ".txt"}), "text/html");
    });
  }
  srv.server().Get(R"(/f.*\.txt)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("file " + req.path, "text/plain");
  });
  srv.server().Get("/slow.png", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    if (hold_first_page) {
      // Hang guard only: the later pages normally arrive within seconds.
      first_page_overtaken = cv.wait_for(lock, std::chrono::seconds(60), [&] { return later_pages_seen >= 3; });
    }
    // A whole image: a missing one would leave the page incomplete, with a note in the errors.
    res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>", "image/svg+xml");
  });
  srv.start();

  struct Mode {
    int parallel;
    bool launch_ahead;
    int most_processes;  // capture processes at once; 0: not checked
  };
  const std::vector<Mode> modes = {{1, false, 1}, {4, false, 0}, {1, true, 2}};
  std::vector<std::vector<Json>> outputs(modes.size());
  std::vector<Json> pages(modes.size());
  for (std::size_t m = 0; m < modes.size(); ++m) {
    const int n = modes[m].parallel;
    SCOPED_TRACE("parallel_captures " + std::to_string(n) + (modes[m].launch_ahead ? ", launch_ahead" : ""));
    {
      std::lock_guard lock(mutex);
      later_pages_seen = 0;
      hold_first_page = n > 1;
    }
    // The first page waits for the others: a time-out far beyond that, also on a loaded machine.
    Harness h(srv.url("/"));
    h.request.follow_links = true;
    h.live.set_download_files(true);
    h.request.timeout_ms = 300000;
    if (n > 1) h.cfg.with([&](Json& cfg) { cfg["browser"]["parallel_captures"] = n; });
    if (modes[m].launch_ahead) h.cfg.with([](Json& cfg) { cfg["browser"]["launch_ahead"] = true; });
    CaptureProcessPeak peak;
    ASSERT_FALSE(h.run().run_failure);
    if (modes[m].most_processes > 0) {
      EXPECT_EQ(peak.finish(), modes[m].most_processes);
    }
    const auto events = h.drain();
    const Written w = written_files(events, h.base());
    ASSERT_EQ(w.payload["pages"].size(), 6U) << w.payload.dump();
    EXPECT_EQ(w.payload["errors"], Json::array());
    EXPECT_EQ(w.payload["files"].size(), 5U);
    for (const Json& page : w.payload["pages"]) EXPECT_EQ(page["status"], "success") << page.dump();
    // The status names each page as it starts, in page order.
    std::vector<Json> statuses;
    for (const Json& ev : events) {
      if (ev.value("type", "") == "status") statuses.push_back(ev);
    }
    std::vector<Json> want_statuses;
    for (long long i = 0; i < 6; ++i) {
      want_statuses.push_back(status_ev("Capturing " + std::to_string(i + 1) +
                                        "/6: " + w.payload["pages"][i]["url_requested"].get<std::string>()));
    }
    want_statuses.push_back(status_ev("Finished. Report: run_" + w.run_id + ".html"));
    EXPECT_EQ(statuses, want_statuses);
    outputs[m] = ordered_outputs(events);
    pages[m] = w.payload["pages"];
    for (Json& page : pages[m]) {
      page.erase("elapsed_ms");
      // Same names under each run's own folder.
      page["screenshot"] = fs::path(page["screenshot"].get<std::string>()).filename().string();
    }
    for (Json& ev : outputs[m]) {
      if (ev.contains("page")) {
        ev["page"]["screenshot"] = fs::path(ev["page"]["screenshot"].get<std::string>()).filename().string();
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(first_page_overtaken) << "the later pages were not captured while the first one was loading";
  }
  for (std::size_t m = 1; m < modes.size(); ++m) {
    EXPECT_EQ(pages[m], pages[0]) << "mode " << m;
    EXPECT_EQ(outputs[m], outputs[0]) << "mode " << m;
  }
  EXPECT_EQ(test::wait_until_no_process_mentions(tmp_root.path().string()), std::vector<int>{});
}

// A site whose pages, but for /a, wait for an image until the test ends: with four captures side
// by side, the first page, /b, /c and /d hang while /a is captured and waits for the first page.
struct HangingSite {
  std::mutex mutex;
  std::set<std::string> hanging;  // pages whose image the browser has asked for
  Gate gate;
  LocalServer srv;

  HangingSite() {
    serve_html(srv, "/", html_page("Start", {"/a", "/b", "/c", "/d", "/e"}, "<img src=\"/hang.png?p=start\">"));
    serve_html(srv, "/a", html_page("Quick", {}));
    for (const char* p : {"/b", "/c", "/d", "/e"}) {
      serve_html(srv, p, html_page(p, {}, std::string("<img src=\"/hang.png?p=") + (p + 1) + "\">"));
    }
    srv.server().Get("/hang.png", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        hanging.insert(req.get_param_value("p"));
      }
      gate.wait(std::chrono::seconds(120));
      res.status = 404;
    });
    srv.start();
  }
  ~HangingSite() { gate.open(); }

  // True once four captures hang at once, which means /a has been captured already.
  bool four_hanging() {
    std::lock_guard lock(mutex);
    return hanging == std::set<std::string>{"start", "b", "c", "d"};
  }
};

// Stop while four children run: every child ends, the page captured early keeps its record, the
// others are listed as stopped in page order, the sixth page is never started, and the run ends
// "Stopped." with no browser left. Whether the window or the supervisors end the children.
TEST(RunPipeline, StopWhileFourCapturesRunSideBySide) {
  for (const bool window_ends_children : {true, false}) {
    SCOPED_TRACE(window_ends_children ? "window ends the children" : "supervisors end the children");
    HangingSite site;
    Harness h(site.srv.url("/"));
    h.request.follow_links = true;
    h.live.set_download_files(true);
    h.request.timeout_ms = 300000;
    h.cfg.with([](Json& cfg) { cfg["browser"]["parallel_captures"] = 4; });
    std::thread worker([&] { EXPECT_FALSE(h.run().run_failure); });
    std::shared_ptr<CaptureChild> group;
    EXPECT_TRUE(wait_until(
        [&] {
          if (!group) group = h.active_child.get();
          return group != nullptr && site.four_hanging();
        },
        std::chrono::seconds(120)))
        << "hang guard: four captures never ran at once";
    const auto profiles = test::processes_mentioning(tmp_root.path().string());
    EXPECT_GE(profiles.size(), 4U) << "four browsers run";
    if (window_ends_children) {
      h.stop_like_window();
    } else {
      h.stop.set();
    }
    worker.join();
    site.gate.open();

    const auto events = h.drain();
    const Written w = written_files(events, h.base());
    const std::vector<std::pair<std::string, std::string>> want = {{site.srv.url("/"), "stopped"},
                                                                   {site.srv.url("/a"), "success"},
                                                                   {site.srv.url("/b"), "stopped"},
                                                                   {site.srv.url("/c"), "stopped"},
                                                                   {site.srv.url("/d"), "stopped"}};
    ASSERT_EQ(w.payload["pages"].size(), want.size()) << w.payload["pages"].dump();
    std::vector<Json> page_lines;
    for (const Json& ev : events) {
      const std::string msg = ev.value("message", "");
      if (msg.starts_with("STOPPED: ") || msg.starts_with("SUCCESS: ")) page_lines.push_back(ev);
    }
    std::vector<Json> want_lines;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Json& page = w.payload["pages"][i];
      EXPECT_EQ(page["url_requested"], want[i].first);
      EXPECT_EQ(page["status"], want[i].second) << page.dump();
      EXPECT_EQ(page["depth"], i == 0 ? 0 : 1);
      want_lines.push_back(log_ev((want[i].second == "success" ? "SUCCESS: " : "STOPPED: ") + want[i].first));
    }
    EXPECT_EQ(page_lines, want_lines);
    EXPECT_TRUE(is_png(w.payload["pages"][1]["screenshot"].get<std::string>()));
    EXPECT_EQ(w.payload["errors"], Json::array({kStopped}));
    EXPECT_EQ(w.payload["files"], Json::array()) << "no downloads after a stop";
    EXPECT_EQ(tail(events, kFinishingEvents), finishing_events(w, true));
    for (const Json& ev : events) EXPECT_NE(ev, status_ev("Capturing 6/6: " + site.srv.url("/e")));
    EXPECT_EQ(h.active_child.get(), nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_FALSE(group->alive());
    EXPECT_EQ(test::wait_until_no_process_mentions(tmp_root.path().string()), std::vector<int>{});
  }
}

// The capture folders and browser profiles of this program left directly in `dir` (the tests' own
// working folders are named "skimrook-test-").
std::vector<std::string> capture_folders_in(const fs::path& dir) {
  std::vector<std::string> left;
  for (const auto& name : test::entries_of(dir)) {
    if (name.starts_with("skimrook-") && !name.starts_with("skimrook-test-")) left.push_back(name);
  }
  return left;
}

// The capture folders in `dir` with everything in them, one path a line, for failure messages.
std::string capture_folders_listed(const fs::path& dir) {
  std::string listing;
  for (const auto& name : capture_folders_in(dir)) {
    listing += (dir / name).string() + "\n";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir / name, ec), end; !ec && it != end; it.increment(ec)) {
      listing += it->path().string() + "\n";
    }
  }
  return listing;
}

// The program killed from outside while its captures run: no capture child, no browser and no
// capture folder or browser profile stays. Once while four captures hang side by side, and once
// as soon as the first capture process runs, before it can have set up its own ending.
TEST(RunPipeline, NoBrowserLeftAfterTheProgramIsKilledDuringCapturesSideBySide) {
  for (const bool while_starting : {false, true}) {
    SCOPED_TRACE(while_starting ? "killed as the capture process starts" : "killed while four captures hang");
    HangingSite site;
    TempDir wd;
    test::Process runner({SKIMROOK_BINARY_DIR "/tests/pipeline_runner", SKIMROOK_BINARY_DIR "/skimrook",
                          site.srv.url("/"), wd.path().string(), while_starting ? "1" : "4"});
    if (while_starting) {
      EXPECT_TRUE(wait_until([&] { return capture_processes_running(runner.pid()) > 0; }, std::chrono::seconds(120),
                             std::chrono::milliseconds(1)))
          << "hang guard: no capture process started";
    } else {
      EXPECT_TRUE(wait_until([&] { return site.four_hanging(); }, std::chrono::seconds(120)))
          << "hang guard: four captures never ran at once";
      EXPECT_GE(test::processes_mentioning(tmp_root.path().string()).size(), 4U);
      EXPECT_GE(capture_folders_in(tmp_root.path()).size(), 4U) << "each capture has its folder";
    }
    ::kill(runner.pid(), SIGKILL);
    runner.stop();
    EXPECT_EQ(test::wait_until_no_process_mentions(tmp_root.path().string(), std::chrono::seconds(20)),
              std::vector<int>{});
    EXPECT_TRUE(wait_until([&] { return capture_folders_in(tmp_root.path()).empty(); }, std::chrono::seconds(20)))
        << "left behind:\n"
        << capture_folders_listed(tmp_root.path());
  }
}

// With rotation before each page on, the captures stay one at a time, and the log says so once.
TEST(RunPipeline, RotationKeepsCapturesOneAtATime) {
  LocalServer srv;
  std::atomic<int> loading{0};
  std::atomic<int> most_loading{0};
  serve_html(srv, "/", html_page("Start", {"/a", "/b"}));
  for (const char* p : {"/a", "/b"}) {
    srv.server().Get(p, [&, p](const httplib::Request& req, httplib::Response& res) {
      if (from_browser(req)) {
        const int now = ++loading;
        int seen = most_loading.load();
        while (now > seen && !most_loading.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --loading;
      }
      res.set_content(html_page(p, {}), "text/html");
    });
  }
  srv.start();
  // Captures side by side, and the next page's child started ahead: the rotation box turns either
  // off, since no page's browser may start before that page's new identity.
  for (const bool launch_ahead : {false, true}) {
    SCOPED_TRACE(launch_ahead ? "launch_ahead" : "parallel_captures 3");
    most_loading = 0;
    // Rotation on but the proxy off: no rotation is attempted, yet the box alone keeps one at a time.
    Harness h(srv.url("/"));
    h.request.follow_links = true;
    h.live.set_rotate_before_each_page(true);
    h.cfg.with([&](Json& cfg) {
      if (launch_ahead) {
        cfg["browser"]["launch_ahead"] = true;
      } else {
        cfg["browser"]["parallel_captures"] = 3;
      }
    });
    CaptureProcessPeak peak;
    ASSERT_FALSE(h.run().run_failure);
    EXPECT_EQ(peak.finish(), 1);
    const auto events = h.drain();
    const Written w = written_files(events, h.base());
    ASSERT_EQ(w.payload["pages"].size(), 3U);
    EXPECT_EQ(most_loading.load(), 1);
    int notices = 0;
    for (const Json& ev : events) {
      if (ev.value("message", "").starts_with("Parallel captures are off")) ++notices;
    }
    // The notice is about parallel captures alone.
    EXPECT_EQ(notices, launch_ahead ? 0 : 1);
    if (!launch_ahead) {
      EXPECT_EQ(events[3],
                log_ev("Parallel captures are off while Tor rotation before each page is on: one page at a time."));
    }
  }
}

}  // namespace
}  // namespace skimrook
