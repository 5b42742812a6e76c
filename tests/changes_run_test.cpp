// Whole runs compared with the run before them: a loopback site changes between two runs (a page
// added, one removed, one retitled, a word changed, a block recoloured, pages left alone), with
// real Chromium as the capture; the changes record lists exactly that, its report opens in a
// browser with its thumbnails, and a stopped run is never the run compared with.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_support.h"
#include "browser_process.h"
#include "capture_test_support.h"
#include "changes_pages.h"
#include "devtools_client.h"
#include "json_style.h"
#include "pipeline_harness.h"
#include "run_pipeline.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::LocalServer;
using test::read_text;
using test::TempDir;

const test::PrivateTmpRoot tmp_root;
// Every browser of these tests sees the fonts of a bare machine, whatever this one has.
const test::PinnedFonts bare_machine_fonts;

// The site in its first or second version (set_version), each page as the tests expect it.
class ChangingSite {
 public:
  ChangingSite() {
    auto& s = site_.server();
    s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      // The page that comes and the page that goes are linked without any text, so that the start
      // page itself looks and reads the same in both versions.
      const std::string hidden = second() ? "<a href=\"/added\"></a>" : "<a href=\"/removed\"></a>";
      res.set_content(
          "<!doctype html><html><head><title>Start</title></head><body style=\"font:16px sans-serif\">"
          "<p>Pages of the site:</p><a href=\"/retitled\">retitled</a> <a href=\"/word\">word</a> "
          "<a href=\"/block\">block</a> <a href=\"/steady\">steady</a>" +
              hidden + "</body></html>",
          "text/html");
    });
    s.Get("/retitled", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::page_of(second() ? "New title" : "Old title", 700), "text/html");
    });
    s.Get("/word", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::article_page("Word", second() ? "fifty euros" : "forty euros"), "text/html");
    });
    s.Get("/block", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::block_page("Block", second() ? "#cc6633" : "#3366cc"), "text/html");
    });
    s.Get("/steady", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::article_page("Steady", "thirty euros"), "text/html");
    });
    s.Get("/removed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::page_of("Removed", 700), "text/html");
    });
    s.Get("/added", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::page_of("Added", 700), "text/html");
    });
    site_.start();
  }

  void set_version(int version) { version_ = version; }
  [[nodiscard]] std::string url(const std::string& path) const { return site_.url(path); }

 private:
  [[nodiscard]] bool second() const { return version_ == 2; }

  LocalServer site_;
  std::atomic<int> version_{1};
};

// The Live Log line that starts with `prefix`, without it, and where it stands; empty and -1 when
// there is none.
std::pair<std::string, long> logged(const std::vector<Json>& events, const std::string& prefix) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string msg = events[i].value("message", "");
    if (events[i].value("type", "") == "log" && msg.starts_with(prefix)) {
      return {msg.substr(prefix.size()), static_cast<long>(i)};
    }
  }
  return {"", -1};
}

// One run of `start` into `out`, as the window would start it; its events in JSON form.
std::vector<Json> run_into(const fs::path& out, const std::string& start, bool follow_links,
                           const std::string& compare_with = "", bool stop_at_first_capture = false,
                           bool compare = true) {
  test::RunHarness h(start);
  if (!compare) h.cfg.with([](Json& cfg) { cfg["changes"]["compare"] = false; });
  h.request.output_dir = out.string();
  h.request.follow_links = follow_links;
  h.request.compare_with = compare_with;
  std::thread stopper;
  if (stop_at_first_capture) {
    stopper = std::thread([&h] {
      (void)test::wait_until([&h] { return h.active_child.get() != nullptr; });
      h.stop_like_window();
    });
  }
  (void)h.run();
  if (stopper.joinable()) stopper.join();
  return h.drain();
}

std::string run_id_of(const std::vector<Json>& events) {
  const std::string log = test::saved_paths(events).log;
  const std::string name = fs::path(log).filename().string();  // run_<id>.json
  return name.size() > 9 ? name.substr(4, name.size() - 9) : "";
}

long long area(const Json& r) { return r[2].get<long long>() * r[3].get<long long>(); }

long long on_block(const Json& r) {
  const long long x = r[0], y = r[1], w = r[2], h = r[3];
  const long long ox =
      std::max(0LL, std::min(x + w, 0LL + test::kBlockX + test::kBlockSize) - std::max(x, 0LL + test::kBlockX));
  const long long oy =
      std::max(0LL, std::min(y + h, 0LL + test::kBlockY + test::kBlockSize) - std::max(y, 0LL + test::kBlockY));
  return ox * oy;
}

// Opens `html` from disk in a fresh browser; the number of its images, and how many of them
// loaded (naturalWidth > 0), once the page is complete.
std::pair<int, int> images_of(const fs::path& html) {
  std::pair<int, int> counts{-1, -1};
  std::thread worker([&] {
    auto browser = BrowserProcess::launch({});
    DevToolsClient& cdp = browser->client();
    const std::string target =
        cdp.call("Target.createTarget", {{"url", "file://" + html.string()}}).value("targetId", "");
    const std::string session =
        cdp.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).value("sessionId", "");
    for (int i = 0; i < 100; ++i) {
      const CdpJson reply =
          cdp.call("Runtime.evaluate",
                   {{"expression",
                     "location.protocol === 'file:' && document.readyState === 'complete' && "
                     "Array.from(document.images).every(i => i.complete) ? "
                     "JSON.stringify([document.images.length, Array.from(document.images).filter(i => i.naturalWidth > "
                     "0).length])"
                     " : ''"},
                    {"returnByValue", true}},
                   session);
      const std::string value = reply["result"].value("value", "");
      if (!value.empty()) {
        const Json parsed = parse_json(value);
        counts = {parsed[0].get<int>(), parsed[1].get<int>()};
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    browser->close();
  });
  worker.join();
  return counts;
}

TEST(ChangesRun, TheSecondRunListsWhatChangedOnTheSite) {
  ChangingSite site;
  const TempDir out;
  const std::vector<Json> first = run_into(out.path(), site.url("/"), true);
  const std::string first_id = run_id_of(first);
  ASSERT_FALSE(first_id.empty()) << dump_json(first);
  // A run with nothing before it compares with nothing and says nothing of it.
  EXPECT_EQ(logged(first, "Changes").second, -1);
  EXPECT_FALSE(fs::exists(out / "logs" / ("run_" + first_id + ".changes.json")));

  site.set_version(2);
  const std::vector<Json> second = run_into(out.path(), site.url("/"), true);
  const std::string id = run_id_of(second);
  ASSERT_FALSE(id.empty()) << dump_json(second);

  // The Live Log: the counts, then the files, after the report and before the web archive.
  const auto [counts, counts_at] = logged(second, "Changes since run ");
  EXPECT_EQ(counts, first_id + ": 1 added, 1 removed, 3 changed");
  const fs::path json_path = out / "logs" / ("run_" + id + ".changes.json");
  const fs::path html_path = out / "reports" / ("run_" + id + ".changes.html");
  const auto [saved, saved_at] = logged(second, "Changes report saved: ");
  EXPECT_EQ(saved, html_path.string());
  EXPECT_LT(logged(second, "HTML report saved: ").second, counts_at);
  EXPECT_EQ(saved_at, counts_at + 1);
  EXPECT_LT(saved_at, logged(second, "Web archive saved: ").second);

  const Json changes = parse_json(read_text(json_path));
  EXPECT_EQ(changes["run_id"], id);
  EXPECT_EQ(changes["compared_with"], first_id);
  EXPECT_EQ(changes["added"], Json::array({site.url("/added")}));
  EXPECT_EQ(changes["removed"], Json::array({site.url("/removed")}));
  EXPECT_EQ(changes["unchanged"], 2) << changes;  // the start page and the steady page
  std::map<std::string, Json> changed;
  for (const Json& page : changes["changed"]) changed[page["url"].get<std::string>()] = page;
  ASSERT_EQ(changed.size(), 3U) << changes;

  const Json& retitled = changed[site.url("/retitled")];
  EXPECT_EQ(retitled["what"], Json::array({"title"})) << retitled;
  EXPECT_EQ(retitled["changed_fraction"], 0.0);
  EXPECT_EQ(retitled["text_added"], 0);

  const Json& word = changed[site.url("/word")];
  EXPECT_EQ(word["what"], Json::array({"text", "screenshot"})) << word;
  EXPECT_EQ(word["text_added"], 1);
  EXPECT_EQ(word["text_removed"], 1);
  for (const Json& r : word["regions"]) {
    EXPECT_GE(r[1].get<int>() + r[3].get<int>(), test::kWordLineY) << r;
    EXPECT_LE(r[1].get<int>(), test::kWordLineY + test::kWordLineHeight) << r;
  }

  const Json& block = changed[site.url("/block")];
  EXPECT_EQ(block["what"], Json::array({"screenshot"})) << block;
  EXPECT_EQ(block["text_added"], 0);
  EXPECT_EQ(block["text_removed"], 0);
  long long regions_area = 0;
  long long covered = 0;
  for (const Json& r : block["regions"]) {
    regions_area += area(r);
    covered += on_block(r);
  }
  EXPECT_EQ(covered, static_cast<long long>(test::kBlockSize) * test::kBlockSize) << block;
  EXPECT_GE(covered * 2, regions_area) << block;

  // The report opens in a browser with every thumbnail: before and after for each changed page.
  const auto [images, loaded] = images_of(html_path);
  EXPECT_EQ(images, 6);
  EXPECT_EQ(loaded, 6);
  const std::string html = read_text(html_path);
  EXPECT_NE(html.find("Old title"), std::string::npos);
  EXPECT_NE(html.find("fifty euros"), std::string::npos);

  // The hash list covers the changes files and thumbnails, and they check.
  const fs::path hash_list = out / "logs" / ("run_" + id + ".sha256");
  const std::string listed = read_text(hash_list);
  for (const std::string& name : {"logs/run_" + id + ".changes.json", "reports/run_" + id + ".changes.html",
                                  "reports/run_" + id + ".changes/001_after.png"}) {
    EXPECT_NE(listed.find(name + "\n"), std::string::npos) << name << "\n" << listed;
  }
  const test::CommandResult check =
      test::run_command("cd " + test::shell_quote(out.path().string()) + " && sha256sum -c --quiet " +
                        test::shell_quote(hash_list.string()) + " 2>&1");
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

// A stopped run is passed over; a run named by the request is taken whatever it is; with
// changes.compare off nothing is compared.
TEST(ChangesRun, AStoppedRunIsNeverComparedWithUnlessNamed) {
  ChangingSite site;
  const TempDir out;
  const std::string start = site.url("/steady");
  const std::string first = run_id_of(run_into(out.path(), start, false));
  const std::vector<Json> stopped = run_into(out.path(), start, false, "", true);
  const std::string stopped_id = run_id_of(stopped);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(stopped_id.empty());
  ASSERT_TRUE(fs::exists(out / "logs" / ("run_" + stopped_id + ".sha256")));

  const std::vector<Json> third = run_into(out.path(), start, false);
  EXPECT_EQ(logged(third, "Changes since run ").first, first + ": 0 added, 0 removed, 0 changed");

  // Named by the request (here by its absolute path), the stopped run is the one compared with.
  const fs::path stopped_log = out / "logs" / ("run_" + stopped_id + ".json");
  const std::vector<Json> named = run_into(out.path(), start, false, stopped_log.string());
  EXPECT_EQ(logged(named, "Changes since run ").first, stopped_id + ": 0 added, 0 removed, 1 changed");
  const Json changes = parse_json(read_text(out / "logs" / ("run_" + run_id_of(named) + ".changes.json")));
  EXPECT_EQ(changes["changed"][0]["what"], Json::array({"status"})) << changes;

  // A log that cannot be read, named by the request: one line, and no file.
  const std::vector<Json> missing = run_into(out.path(), start, false, "no/such/run.json");
  EXPECT_NE(logged(missing, "Cannot save the changes report: ").second, -1) << dump_json(missing);
  EXPECT_FALSE(fs::exists(out / "logs" / ("run_" + run_id_of(missing) + ".changes.json")));

  // With changes.compare off, nothing is compared.
  const std::vector<Json> off = run_into(out.path(), start, false, "", false, false);
  EXPECT_EQ(logged(off, "Changes").second, -1);
  EXPECT_FALSE(fs::exists(out / "logs" / ("run_" + run_id_of(off) + ".changes.json")));
}

}  // namespace
}  // namespace skimrook
