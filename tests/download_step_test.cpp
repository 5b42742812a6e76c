// The download step on its own: which links it saves after a page, under which names, with what
// it records and logs, against a loopback site that covers the download rules.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download.h"
#include "download_scrape.h"
#include "http_client.h"
#include "json_style.h"
#include "live_settings.h"
#include "pipeline_harness.h"
#include "record_printing.h"
#include "run_events.h"
#include "run_record.h"
#include "run_state.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::ClosedPort;
using test::files_under;
using test::html_page;
using test::LocalServer;
using test::log_ev;
using test::read_text;
using test::TempDir;
using test::test_config;

// The name is built from the last non-empty path segment, with query and fragment ignored. In
// "..%2f..%2fevil.pdf" each percent sign becomes an underscore and the leading dots and underscore
// go, which leaves "2f.._2fevil.pdf": the escapes are not decoded, so no slash can come out of
// them. A last segment of ".." has no usable name and gives "page", and a URL without any segment
// falls back to the host.
TEST(DownloadFileName, FollowsTheLastPathSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/files/", "files"},
      {"https://example.com/f.pdf;v=2", "f.pdf"},
      {"https://example.com/my%20doc.pdf", "my_20doc.pdf"},
      {"https://example.com/", "example.com"},
      {"http://example.com", "example.com_root"},
      {"https://example.com/a/..", "page"},
      {"https://example.com/a/../", "page"},
      {"https://example.com/a/./", "a"},
      {"https://example.com/a//b//", "b"},
      {"https://example.com/dl/../../../etc/passwd", "passwd"},
      {"https://example.com/x/..%2f..%2fevil.pdf", "2f.._2fevil.pdf"},
      {"https://example.com/get?id=7", "get"},
      {"https://example.com/doc.pdf?x=/../y#frag/z", "doc.pdf"},
      {"https://example.com/a;p/b.zip;q/", "b.zip_q"},
      {"https://example.com/%2e%2e", "2e_2e"},
      {"https://example.com/.hidden", "hidden"},
  };
  for (const auto& [link, name] : cases) EXPECT_EQ(download_file_name(link), name) << link;
}

// Returns the gzip form of the text, so that a handler can send a body that is already compressed
// and set Content-Encoding itself.
std::string gzip(const std::string& plain) {
  std::string out;
  httplib::detail::gzip_compressor compressor;
  // The true flag marks this as the last piece of input, so the compressor also writes the end of
  // the stream. The callback may run several times, hence the append; returning true lets it go
  // on.
  compressor.compress(plain.data(), plain.size(), true, [&](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

// A fixture site with one page of links that cover the download rules.
class DownloadSite {
 public:
  // Registers the routes and then starts the server. The library serves HEAD through the Get
  // handlers too, so each route answers both the metadata request and the download.
  DownloadSite() {
    dead_port_ = dead_.port();
    auto& s = srv_.server();
    // The absolute links are put together when the page is requested, so the server's port is read
    // after start().
    s.Get("/page", [this](const httplib::Request&, httplib::Response& res) {
      const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port_) + "/x.pdf";
      // With its dot segments resolved this path is /tmp/evil.pdf, which has a route below. The
      // link therefore downloads successfully, and the test can check where the file lands.
      const std::string traversal = "http://127.0.0.1:" + std::to_string(srv_.port()) + "/dl/../../../../tmp/evil.pdf";
      res.set_content(
          html_page("Files", {"/files/Report.PDF", "/get?id=7", "/nohead/data", "/missing.pdf", "/gz/notes.txt",
                              "/a/same.zip", "/b/same.zip", traversal, "/about.html", dead}),
          "text/html");
    });
    // Served as text/html on purpose: the type does not mark it as a file, so the link has to
    // qualify by its extension, in capitals here.
    s.Get("/files/Report.PDF",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("report body", "text/html"); });
    // The reverse case: the path has no extension, so only the application/pdf type can mark the
    // link as a file.
    s.Get("/get", [](const httplib::Request&, httplib::Response& res) { res.set_content("pdf 7", "application/pdf"); });
    s.Get("/nohead/data", [this](const httplib::Request& req, httplib::Response& res) {
      // The 405 answer still carries a Content-Disposition header, and that is what marks this
      // link as a file. The counter below sees GETs only, so the download itself accounts for one
      // and a second would mean an extra metadata request.
      if (req.method == "HEAD") {
        res.status = 405;
        res.set_header("Content-Disposition", "attachment; filename=data");
        return;
      }
      ++nohead_gets_;
      res.set_content("no head", "application/octet-stream");
    });
    // The extension still makes this link a download, so the 404 ends up as a file result with an
    // error rather than as a skipped link.
    s.Get("/missing.pdf", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/gz/notes.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(std::string(5000, 'z') + "end"), "application/octet-stream");
    });
    // The two same.zip routes send different bodies, so a file overwritten by its namesake would
    // show in the content check.
    s.Get("/a/same.zip",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("A", "application/zip"); });
    s.Get("/b/same.zip",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("B", "application/zip"); });
    s.Get("/tmp/evil.pdf",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("evil", "application/pdf"); });
    s.Get("/about.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("About", {}), "text/html");
    });
    // The body holds a link but the type is not HTML, so the step must take no links from it.
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<a href=/x.pdf>x</a>", "application/pdf");
    });
    srv_.start();
  }
  // The server has to stop before the members go: handlers use nohead_gets_ and dead_port_, which
  // are declared after srv_ and so are destroyed before it.
  ~DownloadSite() { srv_.stop(); }
  // The handlers hold a pointer to this object, so a copy would share routes that refer to the
  // original.
  DownloadSite(const DownloadSite&) = delete;
  DownloadSite& operator=(const DownloadSite&) = delete;
  [[nodiscard]] std::string url(const std::string& path) const { return srv_.url(path); }
  [[nodiscard]] int nohead_gets() const { return nohead_gets_; }
  [[nodiscard]] int dead_port() const { return dead_port_; }

 private:
  ClosedPort dead_;
  LocalServer srv_;
  int dead_port_ = 0;
  // Atomic because handlers add to it on the server's threads while the test reads it on its own.
  std::atomic<int> nohead_gets_{0};
};

// Everything one run of the step needs, with a folder, record and queue of its own, so file names
// and events from one run cannot affect another. Member order matters: live is built from cfg, and
// downloads from dir.
struct StepRun {
  TempDir dir;
  GuardedConfig cfg{test_config()};
  LiveSettings live{cfg};
  EventQueue queue;
  RunRecord payload = make_run_record("id", "t", RunSettings{});
  std::shared_ptr<HttpClient> client = build_http_client(std::nullopt, 10.0);
  fs::path downloads = dir / "run" / "downloads";
  DownloadLimits limits;

  StepRun() { fs::create_directories(downloads); }
  // Domain rule and extension list are passed as callables that ask live, so changes made to live
  // or cfg after construction but before this call take effect. Results land in payload and
  // downloads, log lines in queue.
  void run(const std::string& page_url) {
    DownloadStepContext step{*client,
                             downloads,
                             [this] { return live.same_domain_only(); },
                             [this] { return live.allowed_extensions(); },
                             payload,
                             [this](std::string line) { queue.put(LogEvent{std::move(line)}); },
                             limits};
    scrape_page_downloads(step, page_url);
  }
  // Empties the queue, so a second call returns only what was logged since. Call it after run() to
  // get the events of the whole step.
  std::vector<Json> drain() {
    std::vector<Json> out;
    while (auto ev = queue.try_get()) out.push_back(to_json(*ev));
    return out;
  }
};

TEST(DownloadStep, SavesWhatLooksLikeAFile) {
  DownloadSite site;
  StepRun r;
  // With the box on, the link to the closed port would be skipped and the metadata error checked
  // at the end would not arise.
  r.live.set_same_domain_only(false);
  r.run(site.url("/page"));
  const auto events = r.drain();

  struct Want {
    std::string link;
    FileStatus status;
    const char* file;     // under downloads, or nullptr
    std::string content;  // of the file after the whole step
    std::optional<std::string> content_type;
  };
  const std::string traversal = site.url("/dl/../../../../tmp/evil.pdf");
  // Links come in code-point order.
  const Want wants[] = {
      // Two links with one file name: the second gets a free name, the first keeps its file.
      {site.url("/a/same.zip"), FileStatus::downloaded, "same.zip", "A", "application/zip"},
      {site.url("/b/same.zip"), FileStatus::downloaded, "same-2.zip", "B", "application/zip"},
      {traversal, FileStatus::downloaded, "evil.pdf", "evil", "application/pdf"},
      {site.url("/files/Report.PDF"), FileStatus::downloaded, "Report.PDF", "report body", "text/html"},
      {site.url("/get?id=7"), FileStatus::downloaded, "get", "pdf 7", "application/pdf"},
      {site.url("/gz/notes.txt"), FileStatus::downloaded, "notes.txt", std::string(5000, 'z') + "end",
       "application/octet-stream"},
      {site.url("/missing.pdf"), FileStatus::error, nullptr, "", std::nullopt},
      {site.url("/nohead/data"), FileStatus::downloaded, "data", "no head", "application/octet-stream"},
  };
  const std::vector<FileResult>& files = r.payload.files;
  // These two are ASSERTs because the loop below indexes files and events by the position in
  // wants. Of the ten links on the page eight are expected: the HTML page is no download, and the
  // dead link goes to errors.
  ASSERT_EQ(files.size(), std::size(wants)) << json_list(files).dump(2);
  ASSERT_EQ(events.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const Want& want = wants[i];
    SCOPED_TRACE(want.link);
    const FileResult& f = files[i];
    EXPECT_EQ(f.url, want.link);
    EXPECT_EQ(f.status, want.status);
    EXPECT_EQ(f.content_type, want.content_type);
    const std::string upper = want.status == FileStatus::downloaded ? "DOWNLOADED" : "ERROR";
    EXPECT_EQ(events[i], log_ev("FILE " + upper + ": " + want.link));
    if (want.file != nullptr) {
      const fs::path target = r.downloads / want.file;
      EXPECT_EQ(f.saved_to, target.string());
      EXPECT_EQ(f.error, std::nullopt);
      EXPECT_EQ(read_text(target), want.content);
    } else {
      EXPECT_EQ(f.saved_to, std::nullopt);
      EXPECT_EQ(f.size_bytes, std::nullopt);
      EXPECT_TRUE(f.error.has_value());
    }
  }
  EXPECT_EQ(files[0].size_bytes, 1);
  // Entry 5 is /gz/notes.txt: 5000 letters plus "end" make 5003 bytes, so the size counts the
  // decoded body, not the gzip bytes sent.
  EXPECT_EQ(files[5].size_bytes, 5003);
  EXPECT_FALSE(fs::exists(r.downloads / "missing.pdf"));
  EXPECT_EQ(site.nohead_gets(), 1) << "a HEAD answered with 405 needs no fallback GET";

  // Nothing was written outside the downloads folder.
  for (const auto& p : files_under(r.dir.path())) EXPECT_EQ(p.parent_path(), r.downloads) << p;

  const std::string dead = "http://127.0.0.1:" + std::to_string(site.dead_port()) + "/x.pdf";
  // Only a failed metadata request is listed here. The 404 of /missing.pdf is reported in its file
  // result and does not add an entry.
  ASSERT_EQ(r.payload.errors.size(), 1U) << Json(r.payload.errors).dump();
  EXPECT_TRUE(r.payload.errors[0].starts_with("Metadata fetch failed for " + dead + ": "));
}

// A page in windows-1251 links to a report by a Cyrillic name with a Cyrillic query: the step
// reads the page in its encoding and asks for the file as a browser would, so the file is found.
TEST(DownloadStep, LegacyPageLinksAreRequestedAsBrowsersRequestThem) {
  LocalServer srv;
  // Path and query are encoded differently: the letter that is byte B8 in windows-1251 becomes
  // %D1%91, its UTF-8 form, in the path, but stays %B8 in the query.
  const std::string wanted = "/%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf?v=%B8";
  srv.server().Get("/legacy", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<a href=\"\xEE\xF2\xF7\xB8\xF2.pdf?v=\xB8\">report</a>", "text/html; charset=windows-1251");
  });
  // Registered after /legacy, because the first matching route wins and this pattern matches every
  // path. It compares the raw target, since a decoded path would no longer show which escapes were
  // sent.
  srv.server().Get(".*", [&wanted](const httplib::Request& req, httplib::Response& res) {
    if (req.target == wanted) {
      res.set_content("%PDF report", "application/pdf");
    } else {
      res.status = 404;
    }
  });
  srv.start();
  StepRun r;
  r.live.set_same_domain_only(true);
  r.run(srv.url("/legacy"));
  ASSERT_EQ(r.payload.files.size(), 1U) << r.payload;
  const FileResult& file = r.payload.files[0];
  EXPECT_EQ(file.url, srv.url(wanted));
  EXPECT_EQ(file.status, FileStatus::downloaded) << file;
  EXPECT_EQ(r.payload.errors, std::vector<std::string>{});
}

// Variations of one page's step: the page, the live Same domain only box and the extension list.
TEST(DownloadStep, PageAndConfigurationVariations) {
  DownloadSite site;
  struct Case {
    const char* name;
    std::string page;
    std::function<void(Json&)> change_cfg;
    std::size_t files;
    std::string error_prefix;  // of the one error, or "" for none
  };
  const Case cases[] = {
      // Same domain only on: the dead link on another port is not even looked at.
      {"same domain", site.url("/page"), [](Json&) {}, 8, ""},
      // An empty ending matches every link whose metadata arrives, the HTML page included.
      {"empty extension", site.url("/page"),
       [](Json& cfg) { cfg["downloads"]["allowed_extensions"] = Json::array({""}); }, 9, ""},
      {"non-HTML page", site.url("/plain"), [](Json&) {}, 0, ""},
      {"missing extension list", site.url("/page"), [](Json& cfg) { cfg["downloads"].erase("allowed_extensions"); }, 0,
       "Download scrape failed on " + site.url("/page") + ": configuration key downloads.allowed_extensions"},
      {"unreachable page", "http://127.0.0.1:" + std::to_string(site.dead_port()) + "/", [](Json&) {}, 0,
       "Download scrape failed on http://127.0.0.1:" + std::to_string(site.dead_port()) + "/: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRun r;
    // On for every case, so the dead link never counts: the empty extension gives the eight files
    // of the first case plus /about.html, nine in all.
    r.live.set_same_domain_only(true);
    // Edits the configuration after live was built on it; the step sees the change because it asks
    // live while it runs.
    r.cfg.with(c.change_cfg);
    r.run(c.page);
    EXPECT_EQ(r.payload.files.size(), c.files) << json_list(r.payload.files).dump(2);
    // One log line goes with each file result, failed downloads included, and a page that cannot
    // be scraped logs none.
    EXPECT_EQ(r.drain().size(), c.files);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(r.payload.errors, std::vector<std::string>{});
    } else {
      ASSERT_EQ(r.payload.errors.size(), 1U);
      EXPECT_TRUE(r.payload.errors[0].starts_with(c.error_prefix)) << r.payload.errors[0];
    }
  }
}

// The metadata of a page's links is fetched side by side, at most parallel_requests requests at
// once, and the first HEADs answer in reverse order; yet the files, their log lines and the
// errors come out in link order, exactly as one request at a time gives them.
TEST(DownloadStep, MetadataSideBySideKeepsLinkOrder) {
  const ClosedPort dead;
  LocalServer srv;
  test::InFlightMeter all;      // every request of the step
  test::InFlightMeter meeting;  // the first HEADs, which wait for each other
  std::atomic<int> heads{0};
  std::atomic<int> first_heads{1};
  std::vector<std::string> hrefs;
  for (int i = 0; i < 8; ++i) hrefs.push_back("/f" + std::to_string(i) + ".pdf");
  hrefs.insert(hrefs.end(), {"/gone.pdf", "/about.html", "http://127.0.0.1:" + std::to_string(dead.port()) + "/x.pdf"});
  srv.server().Get("/page", [&hrefs](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Files", hrefs), "text/html");
  });
  srv.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    all.enter();
    // The method is tested first, so GETs do not use up the count. Only the first first_heads
    // HEADs enter the meeting; later ones pass straight through.
    if (req.method == "HEAD" && heads++ < first_heads) {
      meeting.enter();
      meeting.leave();
      // The earlier the link, the later its answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (9 - (req.path[2] - '0'))));
    }
    // Leaves before the answer is sent. Otherwise the client could start its next request while
    // this one was still counted, and the peak could exceed the real number in flight.
    all.leave();
    if (req.path == "/gone.pdf") {
      res.status = 404;
    } else if (req.path == "/about.html") {
      res.set_content(html_page("About", {}), "text/html");
    } else {
      res.set_content("file " + req.path, "application/pdf");
    }
  });
  srv.start();

  std::optional<Json> one_at_a_time;
  // The run with 1 comes first because its outcome is the reference for the run with 6.
  for (const int parallel : {1, 6}) {
    SCOPED_TRACE(parallel);
    // The previous step has returned, so the shared counters can be reset. first_heads and meeting
    // take the same number, so as many HEADs enter the meeting as it was reset for.
    heads = 0;
    first_heads = parallel;
    all.reset(1);
    meeting.reset(parallel);
    StepRun r;
    r.live.set_same_domain_only(false);
    r.limits.parallel_requests = parallel;
    r.run(srv.url("/page"));
    Json outcome = {{"files", json_list(r.payload.files)}, {"errors", r.payload.errors}, {"events", r.drain()}};
    for (Json& file : outcome["files"]) {
      // Each run saves into its own temporary folder, so only the file name can be compared. The
      // failed download has a null here and is left alone.
      if (file["saved_to"].is_string()) file["saved_to"] = fs::path(file["saved_to"].get<std::string>()).filename();
    }
    // Equality checks both sides: a higher peak would break the limit, a lower one would mean the
    // requests did not overlap as far as allowed.
    EXPECT_EQ(all.peak(), parallel);
    if (!one_at_a_time) {
      ASSERT_EQ(outcome["files"].size(), 9u) << outcome.dump(2);  // the eight files and the missing one
      EXPECT_EQ(outcome["files"][0]["url"], srv.url("/f0.pdf"));
      ASSERT_EQ(outcome["errors"].size(), 1u) << outcome.dump(2);
      one_at_a_time = std::move(outcome);
    } else {
      EXPECT_EQ(outcome, *one_at_a_time);
    }
  }
}

}  // namespace
}  // namespace skimrook
