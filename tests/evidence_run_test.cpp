// Whole runs with their evidence: the web archive, the hash list and what each holds, checked
// with real tools (sha256sum, warcio) over a loopback site, with real Chromium as the capture.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "base64.h"
#include "capture_test_support.h"
#include "json_style.h"
#include "pipeline_harness.h"
#include "replay_viewer.h"
#include "run_pipeline.h"
#include "sha256.h"
#include "test_fixtures.h"
#include "timestamp_authority.h"
#include "warc_reader.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::LocalServer;
using test::read_text;
using test::TempDir;

const test::PrivateTmpRoot tmp_root;

constexpr const char* kControlPassword = "control-secret-5c1e";

// Every entry of a ZIP file, by name.
std::map<std::string, std::string> zip_entries(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::map<std::string, std::string> out;
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    std::string data(st.size, '\0');
    if (file == nullptr || zip_fread(file, data.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      throw std::runtime_error(std::string("cannot read ") + st.name);
    }
    zip_fclose(file);
    out[st.name] = std::move(data);
  }
  zip_close(archive);
  return out;
}

// Runs `command` in a shell and gives its exit status and what it printed (both streams).
std::pair<int, std::string> run_command(const std::string& command) {
  const test::CommandResult result = test::run_command(command + " 2>&1");
  return {result.exit_code, result.output};
}

std::string quoted(const fs::path& path) { return test::shell_quote(path.string()); }

// The Live Log line that starts with `prefix`, without the prefix; empty when none.
std::string logged(const std::vector<Json>& events, const std::string& prefix) {
  for (const Json& ev : events) {
    const std::string msg = ev.value("message", "");
    if (ev.value("type", "") == "log" && msg.starts_with(prefix)) return msg.substr(prefix.size());
  }
  return "";
}

// A site with what a page's archive must hold: a redirect to the start page, a style sheet, an
// image, a script that fetches JSON and then posts a form, a frame from another site
// (127.0.0.2), a second page, a page that the browser cannot load, and a file to download.
class EvidenceSite {
 public:
  EvidenceSite() {
    frame_.server().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Frame</title></head><body><p>Words inside the frame</p></body></html>",
                      "text/html");
    });
    frame_.start("127.0.0.2");
    auto& s = site_.server();
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/start"); });
    s.Get("/start", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>Evidence start</title><link rel=stylesheet href=/style.css></head><body>"
          "<h1>Archived words</h1><img src=/pic.svg width=40 height=40><p id=fetched>waiting</p>"
          "<iframe src=\"" +
              frame_.url("/frame") +
              "\" width=300 height=100></iframe>"
              "<a href=/second>second</a> <a href=/broken>broken</a> <a href=/files/notes.txt>notes</a>"
              "<script>fetch('/data.json').then(r => r.json()).then(j => {"
              "document.getElementById('fetched').textContent = j.word;"
              "return fetch('/submit', {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},"
              " body: 'name=value&other=42'});});</script></body></html>",
          "text/html");
    });
    s.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("h1 { color: rgb(200, 30, 30); }", "text/css");
    });
    s.Get("/pic.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\">"
          "<rect width=\"40\" height=\"40\" fill=\"#2a6\"/></svg>",
          "image/svg+xml");
    });
    s.Get("/data.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"word\": \"fetched-word\"}", "application/json");
    });
    s.Post("/submit", [this](const httplib::Request& req, httplib::Response& res) {
      posted_ = req.body;
      res.set_content("thanks", "text/plain");
    });
    s.Get("/second", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Second page</title></head><body><p>More words</p></body></html>",
                      "text/html");
    });
    // The crawl reads it; the browser's connection is cut, so its capture fails.
    s.Get("/broken", [](const httplib::Request& req, httplib::Response& res) {
      if (test::from_browser(req)) {
        res.status = 500;
        res.set_content_provider(100, "text/html", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.set_content("<html><head><title>Broken</title></head><body>crawled</body></html>", "text/html");
    });
    s.Get("/files/notes.txt",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("downloaded notes\n", "text/plain"); });
    site_.start();
  }

  [[nodiscard]] std::string url(const std::string& path) const { return site_.url(path); }
  [[nodiscard]] std::string frame_url(const std::string& path) const { return frame_.url(path); }
  [[nodiscard]] std::string posted() const { return posted_; }
  void stop() {
    site_.stop();
    frame_.stop();
  }

 private:
  LocalServer site_;
  LocalServer frame_;
  std::string posted_;
};

// The JSON block of the provenance (metadata) record of `url` in an inflated WARC; null when none.
Json provenance_of(const std::string& warc_text, const std::string& url) {
  for (size_t at = warc_text.find("WARC/1.1\r\n"); at != std::string::npos;
       at = warc_text.find("WARC/1.1\r\n", at + 1)) {
    const size_t head_end = warc_text.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = warc_text.substr(at, head_end - at);
    if (head.find("WARC-Type: metadata\r\n") == std::string::npos) continue;
    if (head.find("WARC-Target-URI: " + url + "\r\n") == std::string::npos) continue;
    const size_t length_at = head.find("Content-Length: ");
    const long long length = std::stoll(head.substr(length_at + 16));
    return parse_json(warc_text.substr(head_end + 4, static_cast<size_t>(length)));
  }
  return nullptr;
}

// What one run left.
struct RunOutput {
  std::vector<Json> events;
  fs::path log;
  fs::path wacz;
  fs::path hash_list;
  Json payload;
};

RunOutput run_site(test::RunHarness& h) {
  (void)h.run();
  RunOutput out;
  out.events = h.drain();
  out.log = test::saved_paths(out.events).log;
  out.wacz = logged(out.events, "Web archive saved: ");
  out.hash_list = logged(out.events, "Hash list saved: ");
  if (!out.log.empty()) out.payload = parse_json(read_text(out.log));
  return out;
}

TEST(EvidenceRun, ArchiveHoldsEveryExchangeAndTheHashListCoversEveryFile) {
  ASSERT_NO_FATAL_FAILURE(test::require_npm_tools());
  EvidenceSite site;
  test::RunHarness h(site.url("/"));
  h.request.follow_links = true;
  h.request.max_depth = 1;
  h.live.set_download_files(true);
  h.cfg.with([](Json& cfg) { cfg["tor"]["control_password"] = kControlPassword; });
  const RunOutput run = run_site(h);

  // The run and its files.
  ASSERT_FALSE(run.log.empty());
  ASSERT_FALSE(run.wacz.empty()) << dump_json(run.events);
  ASSERT_FALSE(run.hash_list.empty()) << dump_json(run.events);
  const std::string id = run.payload["run_id"].get<std::string>();
  EXPECT_EQ(run.wacz, h.base() / "archives" / ("run_" + id + ".wacz"));
  EXPECT_EQ(run.hash_list, h.base() / "logs" / ("run_" + id + ".sha256"));
  std::map<std::string, std::string> statuses;
  for (const Json& page : run.payload["pages"]) statuses[page["url_requested"]] = page["status"];
  EXPECT_EQ(statuses[site.url("/start")], "success");
  EXPECT_EQ(statuses[site.url("/second")], "success");
  EXPECT_EQ(statuses[site.url("/broken")], "error");
  EXPECT_EQ(site.posted(), "name=value&other=42");
  ASSERT_EQ(run.payload["files"].size(), 1U) << run.payload["files"];

  // The package: every file's hash in datapackage.json, and the digest of that file.
  const auto entries = zip_entries(run.wacz);
  for (const char* name : {"archive/data.warc.gz", "indexes/index.cdxj", "pages/pages.jsonl", "datapackage.json",
                           "datapackage-digest.json"}) {
    EXPECT_TRUE(entries.contains(name)) << name;
  }
  const Json package = parse_json(entries.at("datapackage.json"));
  EXPECT_EQ(package["wacz_version"], "1.1.1");
  std::set<std::string> listed;
  for (const Json& resource : package["resources"]) {
    const std::string path = resource["path"];
    listed.insert(path);
    ASSERT_TRUE(entries.contains(path)) << path;
    EXPECT_EQ(resource["hash"], "sha256:" + sha256_hex(entries.at(path))) << path;
    EXPECT_EQ(resource["bytes"], entries.at(path).size()) << path;
  }
  EXPECT_TRUE(listed.contains("archive/data.warc.gz"));
  EXPECT_TRUE(listed.contains("indexes/index.cdxj"));
  EXPECT_TRUE(listed.contains("pages/pages.jsonl"));
  const Json digest = parse_json(entries.at("datapackage-digest.json"));
  EXPECT_EQ(digest["hash"], "sha256:" + sha256_hex(entries.at("datapackage.json")));

  // The index: sorted in byte order, with every page, subresource, frame and the screenshots;
  // the POST indexed with its method.
  const std::string cdxj = entries.at("indexes/index.cdxj");
  std::vector<std::string> lines;
  for (size_t at = 0; at < cdxj.size();) {
    const size_t end = cdxj.find('\n', at);
    lines.push_back(cdxj.substr(at, end - at));
    at = end == std::string::npos ? cdxj.size() : end + 1;
  }
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  std::map<std::string, std::vector<Json>> indexed;  // url -> index entries
  for (const std::string& line : lines) {
    const size_t brace = line.find('{');
    ASSERT_NE(brace, std::string::npos) << line;
    const Json entry = parse_json(line.substr(brace));
    indexed[entry["url"].get<std::string>()].push_back(entry);
  }
  for (const std::string& url :
       {site.url("/"), site.url("/start"), site.url("/style.css"), site.url("/pic.svg"), site.url("/data.json"),
        site.url("/second"), site.frame_url("/frame"), site.url("/files/notes.txt"),
        "urn:screenshot:" + site.url("/start"), "urn:text:" + site.url("/start")}) {
    EXPECT_TRUE(indexed.contains(url)) << url << "\n" << cdxj;
  }
  ASSERT_TRUE(indexed.contains(site.url("/submit"))) << cdxj;
  bool post_indexed = false;
  for (const Json& entry : indexed[site.url("/submit")]) post_indexed |= entry.value("method", "") == "POST";
  EXPECT_TRUE(post_indexed) << cdxj;
  EXPECT_NE(cdxj.find("__wb_method=post"), std::string::npos) << cdxj;

  // The page list: the pages captured successfully, by final URL.
  std::set<std::string> page_urls;
  const std::string pages = entries.at("pages/pages.jsonl");
  for (size_t at = pages.find('\n') + 1; at < pages.size();) {
    const size_t end = pages.find('\n', at);
    const Json page = parse_json(pages.substr(at, end - at));
    page_urls.insert(page["url"].get<std::string>());
    EXPECT_TRUE(page.contains("ts") && page.contains("title")) << page;
    at = end == std::string::npos ? pages.size() : end + 1;
  }
  // The crawl takes the linked text file for a page too; the broken page is left out.
  EXPECT_EQ(page_urls, (std::set<std::string>{site.url("/start"), site.url("/second"), site.url("/files/notes.txt")}));

  // Every record reads back with an independent reader.
  const TempDir unpacked;
  const fs::path warc = unpacked.path() / "data.warc.gz";
  test::write_text(warc, entries.at("archive/data.warc.gz"));
  const WarcScan scan = scan_warc(warc);
  EXPECT_TRUE(scan.complete()) << scan.stopped;
  const std::vector<Json> read_back = test::warcio_records(warc);
  EXPECT_EQ(read_back.size(), scan.records.size());
  for (const Json& record : read_back) {
    EXPECT_EQ(record["block_ok"], true) << record;
    EXPECT_NE(record["payload_ok"], false) << record;
  }
  ASSERT_FALSE(scan.records.empty());
  EXPECT_EQ(scan.records.front().type, "warcinfo");

  // The start page's provenance: what was asked, what was captured and how, with the page's text.
  const std::string inflated = run_command("zcat " + quoted(warc)).second;
  // (The crawl followed the start URL's redirect, so the page asked for is /start; the redirect is in
  // the crawl's records.)
  const Json provenance = provenance_of(inflated, site.url("/start"));
  ASSERT_TRUE(provenance.is_object()) << "no provenance record for " << site.url("/start");
  std::vector<std::string> keys;
  for (const auto& item : provenance.items()) keys.push_back(item.key());
  const std::vector<std::string> leading = {"url_requested", "page", "redirects", "response"};
  EXPECT_TRUE(std::equal(leading.begin(), leading.end(), keys.begin())) << provenance;
  EXPECT_EQ(provenance["url_requested"], site.url("/start"));
  EXPECT_EQ(provenance["page"]["url_final"], site.url("/start"));
  EXPECT_EQ(provenance["page"]["status"], "success");
  EXPECT_EQ(provenance["redirects"], Json::array());
  EXPECT_EQ(provenance["response"]["status"], 200);
  EXPECT_EQ(provenance["tor"]["enabled"], false);
  EXPECT_NE(provenance["text"].get<std::string>().find("Archived words"), std::string::npos) << provenance["text"];
  EXPECT_NE(provenance["text"].get<std::string>().find("fetched-word"), std::string::npos) << provenance["text"];
  EXPECT_TRUE(provenance.contains("capture_start") && provenance.contains("capture_end") &&
              provenance.contains("browser") && provenance.contains("skimrook_version"))
      << provenance;

  // Nothing private anywhere in the package or the hash list: no password, no host or user name,
  // no path outside the base directory.
  std::string everything = read_text(run.hash_list);
  for (const auto& [name, data] : entries) everything += data;
  everything += inflated;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const passwd* user = getpwuid(getuid());
  std::vector<std::string> secrets = {kControlPassword, h.wd.path().string(), fs::canonical(h.wd.path()).string()};
  if (std::string(host).size() > 3) secrets.emplace_back(host);
  if (user != nullptr && std::string(user->pw_name) != "root") secrets.emplace_back(user->pw_name);
  for (const std::string& secret : secrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;

  // The hash list names every file the run wrote, relative to the base directory, and the real
  // sha256sum checks them; one byte changed in a screenshot makes it name that file.
  const std::string list = read_text(run.hash_list);
  const std::string shot =
      fs::path(run.payload["pages"][0]["screenshot"].get<std::string>()).lexically_relative(h.base()).string();
  for (const std::string& name : {shot, "logs/run_" + id + ".json", "reports/run_" + id + ".html",
                                  "archives/run_" + id + ".wacz", std::string("downloads/notes.txt")}) {
    EXPECT_NE(list.find("  " + name + "\n"), std::string::npos) << name << "\n" << list;
  }
  const std::string check = "cd " + quoted(h.base()) + " && sha256sum -c " + quoted(run.hash_list);
  const auto [ok_status, ok_out] = run_command(check);
  EXPECT_EQ(ok_status, 0) << ok_out;
  {
    std::string png = read_text(h.base() / shot);
    png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x01);
    test::write_text(h.base() / shot, png);
  }
  const auto [bad_status, bad_out] = run_command(check);
  EXPECT_NE(bad_status, 0);
  EXPECT_NE(bad_out.find(shot + ": FAILED"), std::string::npos) << bad_out;

  // The Live Log's order at the end of a run.
  std::vector<std::string> tail;
  for (const Json& ev : run.events) {
    const std::string msg = ev.value("message", "");
    for (const char* prefix : {"JSON log saved: ", "HTML report saved: ", "Web archive saved: ", "Hash list saved: "}) {
      if (msg.starts_with(prefix)) tail.emplace_back(prefix);
    }
  }
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "JSON log saved: ", "HTML report saved: ", "Web archive saved: ", "Hash list saved: "}));
  // No working file is left in the archive folder.
  for (const auto& entry : fs::directory_iterator(h.base() / "archives")) {
    EXPECT_EQ(entry.path(), run.wacz) << entry.path();
  }
}

// The archive opens in a real web-archive viewer with the site gone: the start page shows its
// title, its text (with what its script fetched), its image and its frame from the other site.
TEST(EvidenceRun, ArchivedStartPageReplaysInAWebArchiveViewer) {
  ASSERT_NO_FATAL_FAILURE(test::require_npm_tools());
  EvidenceSite site;
  test::RunHarness h(site.url("/"));
  const RunOutput run = run_site(h);
  ASSERT_FALSE(run.wacz.empty()) << dump_json(run.events);
  const std::string start = site.url("/start");
  site.stop();

  test::ReplayViewer viewer(run.wacz);
  const std::optional<test::ReplayedPage> shown = viewer.open(start, "Evidence start");
  ASSERT_TRUE(shown.has_value()) << "the viewer never showed " << start << " (" << viewer.viewer_url(start) << ")";
  // For a person who wants to look at it: the viewer as it showed the page.
  test::write_text(fs::path(SKIMROOK_BINARY_DIR) / "replayed_start_page.png", base64_decode(shown->screenshot));
  EXPECT_NE(shown->frame_url.find("/w/"), std::string::npos);
  EXPECT_NE(shown->text.find("Archived words"), std::string::npos) << shown->text;
  EXPECT_NE(shown->text.find("fetched-word"), std::string::npos) << shown->text;
  EXPECT_EQ(shown->images_shown, 1);
  EXPECT_EQ(shown->frames, 1);
  EXPECT_NE(shown->frame_text.find("Words inside the frame"), std::string::npos) << shown->frame_text;
}

// Each time-stamp authority stamps the hash list in turn: a granted stamp is saved under the
// authority's number and verifies with openssl against the authority's CA; a refusal is one line
// and leaves the run's outcome as it was.
TEST(EvidenceRun, TimeStampsOfTheHashListVerifyWithOpenssl) {
  using Mode = test::TimestampAuthority::Mode;
  EvidenceSite site;
  test::TimestampAuthority first(Mode::kGranted);
  test::TimestampAuthority refusing(Mode::kRefused);
  test::TimestampAuthority third(Mode::kGranted);
  test::RunHarness h(site.url("/second"));
  h.cfg.with([&](Json& cfg) {
    cfg["evidence"]["archive"] = false;
    cfg["evidence"]["timestamp_urls"] = Json::array({first.url(), refusing.url(), third.url()});
  });
  const RunOutput run = run_site(h);
  ASSERT_FALSE(run.hash_list.empty()) << dump_json(run.events);
  const fs::path logs = run.hash_list.parent_path();
  const std::string list = run.hash_list.filename().string();

  std::vector<std::string> stamps;
  for (const Json& ev : run.events) {
    const std::string msg = ev.value("message", "");
    if (msg.starts_with("Time stamp")) stamps.push_back(msg);
  }
  ASSERT_EQ(stamps.size(), 3U) << dump_json(run.events);
  const std::regex saved(R"(Time stamp saved: (.*) \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? UTC\))");
  EXPECT_TRUE(std::regex_match(stamps[0], saved)) << stamps[0];
  EXPECT_NE(stamps[0].find((logs / (list + ".tsr")).string()), std::string::npos) << stamps[0];
  EXPECT_NE(stamps[1].find(refusing.url()), std::string::npos) << stamps[1];
  EXPECT_TRUE(std::regex_match(stamps[2], saved)) << stamps[2];
  EXPECT_NE(stamps[2].find((logs / (list + ".3.tsr")).string()), std::string::npos) << stamps[2];
  EXPECT_FALSE(fs::exists(logs / (list + ".2.tsr")));
  // The outcome is the run's own: the stamps come before the final status, which is unchanged.
  EXPECT_EQ(run.events[run.events.size() - 2]["message"],
            "Finished. Report: run_" + run.payload["run_id"].get<std::string>() + ".html");

  for (const auto& [tsr, authority] :
       {std::pair{logs / (list + ".tsr"), &first}, std::pair{logs / (list + ".3.tsr"), &third}}) {
    const auto [status, out] = run_command("openssl ts -verify -data " + quoted(run.hash_list) + " -in " + quoted(tsr) +
                                           " -CAfile " + quoted(authority->ca_file()));
    EXPECT_EQ(status, 0) << out;
  }
}

// A stopped run still has its hash list, which checks; evidence.archive false records nothing and
// writes no package, but the hash list is still written.
TEST(EvidenceRun, StoppedRunsAndRunsWithoutArchiveKeepTheirHashList) {
  EvidenceSite site;
  struct Case {
    std::string name;
    bool archive;
    bool stop_at_first_page;
  };
  for (const Case& tc : {Case{"stopped", true, true}, Case{"archive off", false, false}}) {
    SCOPED_TRACE(tc.name);
    test::RunHarness h(site.url("/"));
    h.request.follow_links = true;
    h.cfg.with([&](Json& cfg) { cfg["evidence"]["archive"] = tc.archive; });
    std::thread stopper;
    if (tc.stop_at_first_page) {
      stopper = std::thread([&h] {
        (void)test::wait_until([&h] { return h.active_child.get() != nullptr; });
        h.stop_like_window();
      });
    }
    const RunOutput run = run_site(h);
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(run.hash_list.empty()) << dump_json(run.events);
    const auto [status, out] = run_command("cd " + quoted(h.base()) + " && sha256sum -c " + quoted(run.hash_list));
    EXPECT_EQ(status, 0) << out;
    if (tc.archive) {
      EXPECT_FALSE(run.wacz.empty());
      EXPECT_NE(read_text(run.hash_list).find(".wacz\n"), std::string::npos);
    } else {
      EXPECT_TRUE(run.wacz.empty());
      EXPECT_FALSE(fs::exists(h.base() / "archives"));
    }
  }
}

}  // namespace
}  // namespace skimrook
