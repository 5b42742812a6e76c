// Stops at any moment: many whole runs over a small local site, each stopped the way the window's
// Stop does it at a pseudo-random moment (or at a chosen step: crawl, capture, download), then
// checked for what every stopped run must leave behind: both reports, a sane last page, the
// "Stopped." status and no browser or capture process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "capture_process.h"
#include "capture_test_support.h"
#include "config_manager.h"
#include "json_style.h"
#include "pipeline_harness.h"
#include "run_pipeline.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::Gate;
using test::html_page;
using test::LocalServer;
using test::read_text;
using test::TempDir;
using test::test_config;
using test::wait_until;

// Every browser profile and capture folder of this program lands below this root.
const test::PrivateTmpRoot tmp_root;

// Every page of the site ends in a tall block below its links.
const std::string kTallBlock = "<div style=\"height:1500px;background:#eef\"></div>";

// Three pages; the last one links a PDF. With a depth of 1 the crawl never fetches the PDF, so
// only the download step does. The site can hold the crawl at /a, hold the last page's capture
// (an image of /b that is answered only at release) and stream the PDF until release, so that a
// run armed that way cannot finish before it is stopped.
class Site {
 public:
  Site() {
    auto& s = srv_.server();
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Home", {"/a", "/b"}, kTallBlock), "text/html");
    });
    s.Get("/a", [this](const httplib::Request&, httplib::Response& res) {
      if (hold_crawl_.exchange(false)) {
        crawl_held_ = true;
        gate_.wait();
      }
      res.set_content(html_page("A", {"/"}, kTallBlock), "text/html");
    });
    s.Get("/b", [this](const httplib::Request&, httplib::Response& res) {
      std::string page = html_page("B", {"/files/doc.pdf"}, kTallBlock);
      if (hold_capture_) page.insert(page.find("</body>"), "<img src=\"/hold.png\">");
      res.set_content(page, "text/html");
    });
    // Only the browser asks for the image: the crawl reads HTML alone.
    s.Get("/hold.png", [this](const httplib::Request&, httplib::Response& res) {
      capture_held_ = true;
      gate_.wait();
      res.set_content("", "image/png");
    });
    s.Get("/files/doc.pdf", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD" || !slow_pdf_) {
        res.set_content("%PDF-1.4 fixture", "application/pdf");
        return;
      }
      pdf_streaming_ = true;
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("application/pdf", [this, sent](std::size_t, httplib::DataSink& sink) {
        // A trickle that lasts until the run lets go.
        if (released_ || !sink.is_writable()) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++*sent;
        return sink.write("x", 1);
      });
    });
    srv_.start();
  }

  // Before each run: what the site does differently this time.
  void arm(bool hold_crawl, bool hold_capture, bool slow_pdf) {
    gate_.close();
    released_ = false;
    crawl_held_ = false;
    capture_held_ = false;
    pdf_streaming_ = false;
    hold_crawl_ = hold_crawl;
    hold_capture_ = hold_capture;
    slow_pdf_ = slow_pdf;
  }
  // After each run: free anything still waiting.
  void release() {
    released_ = true;
    hold_crawl_ = false;
    gate_.open();
  }
  [[nodiscard]] bool crawl_held() const { return crawl_held_; }
  [[nodiscard]] bool pdf_streaming() const { return pdf_streaming_; }
  [[nodiscard]] std::string url(const std::string& path) const { return srv_.url(path); }

 private:
  LocalServer srv_;
  Gate gate_;
  std::atomic<bool> hold_crawl_{false};
  std::atomic<bool> crawl_held_{false};
  std::atomic<bool> hold_capture_{false};
  std::atomic<bool> capture_held_{false};
  std::atomic<bool> slow_pdf_{false};
  std::atomic<bool> pdf_streaming_{false};
  std::atomic<bool> released_{false};
};

// The window's shared state for one run.
struct Harness : test::RunHarness {
  Harness(const std::string& url, bool downloads) : RunHarness(url) {
    request.follow_links = true;
    live.set_download_files(downloads);
    request.max_pages = 10;
    request.max_height = 2000;
    // A held capture must outlast any stop: only the stop may end it.
    request.timeout_ms = 120000;
  }
};

enum class StopAt { kRandom, kCrawl, kCapture, kDownload, kNever };

const char* name_of(StopAt at) {
  switch (at) {
    case StopAt::kRandom:
      return "random moment";
    case StopAt::kCrawl:
      return "crawl";
    case StopAt::kCapture:
      return "capture";
    case StopAt::kDownload:
      return "download";
    case StopAt::kNever:
      return "no stop";
  }
  return "";
}

struct Plan {
  StopAt at;
  bool downloads;
  std::chrono::milliseconds delay;  // after the start, or after the chosen step is reached
};

// What one finished run left behind, checked the same way for every run: a stopped run and a
// whole run each have their own. Returns whether the run ended as stopped; `where` gets a rough
// name of the step it ended in.
bool check_run(Harness& h, const std::vector<Json>& events, bool stop_sent, std::string& where) {
  const auto [log_path, report_path] = test::saved_paths(events);
  EXPECT_EQ(h.active_child.get(), nullptr);
  EXPECT_EQ(h.active_client.get(), nullptr);
  EXPECT_FALSE(log_path.empty());
  EXPECT_FALSE(report_path.empty());
  if (log_path.empty() || report_path.empty()) return false;
  EXPECT_TRUE(fs::is_regular_file(report_path));
  EXPECT_TRUE(read_text(report_path).find("</html>") != std::string::npos);
  Json payload;
  EXPECT_NO_THROW(payload = parse_json(read_text(log_path))) << log_path;
  if (!payload.is_object() || !payload["pages"].is_array()) {
    ADD_FAILURE() << "no pages in the log";
    return false;
  }

  // The final status event, then the progress at 100.
  EXPECT_GE(events.size(), 2U);
  if (events.size() < 2) return false;
  const Json& status = events[events.size() - 2];
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(events.back(), (Json{{"type", "progress"}, {"value", 100.0}}));
  const bool stopped = status["message"] == "Stopped.";

  if (stopped) {
    EXPECT_TRUE(stop_sent);
    where = "before any capture";
    if (!payload["pages"].empty()) {
      const std::string last = payload["pages"].back().value("status", "");
      where = last == "stopped"          ? "during a capture"
              : payload["files"].empty() ? "between captures"
                                         : "in or after a download step";
      EXPECT_TRUE(last == "stopped" || last == "success" || last == "error") << payload["pages"].back();
    }
  } else {
    EXPECT_TRUE(status["message"].get<std::string>().starts_with("Finished. Report: ")) << status;
    EXPECT_EQ(payload["pages"].size(), 3U);
    for (const Json& page : payload["pages"]) EXPECT_EQ(page.value("status", ""), "success") << page;
    EXPECT_EQ(payload["errors"], Json::array());
  }
  return stopped;
}

enum class Outcome { kStopped, kWhole, kHung };

// One run on a worker thread, stopped as planned; counts where the stops landed in `tally`.
Outcome run_once(Site& site, const Plan& plan, int number, std::map<std::string, int>& tally) {
  SCOPED_TRACE("run " + std::to_string(number) + " (" + name_of(plan.at) + ", " + std::to_string(plan.delay.count()) +
               " ms" + (plan.downloads ? ", downloads" : "") + ")");
  // Every run that gets a stop is held somewhere until then, so each one must end as stopped
  // however fast or slow the machine is.
  site.arm(plan.at == StopAt::kCrawl, plan.at == StopAt::kCapture || plan.at == StopAt::kRandom,
           plan.at == StopAt::kDownload);
  Harness h(site.url("/"), plan.downloads || plan.at == StopAt::kDownload);

  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread worker([&] {
    const RunEndedEvent ended = h.run();
    EXPECT_FALSE(ended.run_failure) << ended.run_failure.value_or("");
    finished.set_value();
  });

  const auto ready = [&]() -> std::function<bool()> {
    switch (plan.at) {
      case StopAt::kCrawl:
        return [&] { return site.crawl_held(); };
      case StopAt::kCapture:
        return [&] { return h.active_child.get() != nullptr; };
      case StopAt::kDownload:
        return [&] { return site.pdf_streaming(); };
      default:
        return [] { return true; };
    }
  }();
  bool stop_sent = false;
  if (plan.at != StopAt::kNever) {
    // The step is reached, or the run ends first (then the stop comes too late to matter).
    const bool reached =
        wait_until([&] { return ready() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   std::chrono::seconds(30), std::chrono::milliseconds(5));
    EXPECT_TRUE(reached);
    if (plan.at != StopAt::kRandom && plan.at != StopAt::kCapture) {
      EXPECT_TRUE(ready()) << "step never reached";
    }
    done.wait_for(plan.delay);
    h.stop_like_window();
    stop_sent = true;
  }

  const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "hang guard: run_pipeline did not return within 60 s of the stop";
  site.release();
  if (!returned) {
    // Leave the stuck thread behind rather than block the whole test program.
    worker.detach();
    return Outcome::kHung;
  }
  worker.join();

  const auto events = h.drain();
  // Browser helpers still exiting after their group was killed; they must be gone within the grace below.
  if (!test::processes_mentioning(tmp_root.path().string()).empty()) ++tally["(process still ending at return)"];
  std::string where = "whole run";
  const bool stopped = check_run(h, events, stop_sent, where);
  ++tally[where];
  EXPECT_EQ(stopped, stop_sent) << "ended in: " << where;
  EXPECT_EQ(test::wait_until_no_process_mentions(tmp_root.path().string()), std::vector<int>{})
      << "a capture child or browser outlived the run";
  return stopped ? Outcome::kStopped : Outcome::kWhole;
}

TEST(StopAnywhere, StoppedRunsLeaveReportsAndNoProcess) {
  Site site;

  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> spread(0, 3000);
  std::uniform_int_distribution<int> short_spread(0, 1200);
  std::uniform_int_distribution<int> coin(0, 2);
  std::vector<Plan> plans;
  // Stops at chosen steps: while the crawl waits on the server, while a capture child works,
  // while the download step streams a file.
  for (int i = 0; i < 5; ++i) plans.push_back({StopAt::kCrawl, coin(rng) == 0, std::chrono::milliseconds(i * 20)});
  for (int i = 0; i < 8; ++i) {
    plans.push_back({StopAt::kCapture, coin(rng) == 0, std::chrono::milliseconds(short_spread(rng))});
  }
  for (int i = 0; i < 3; ++i) plans.push_back({StopAt::kDownload, true, std::chrono::milliseconds(short_spread(rng))});
  // Cheap stops early in the run (setup, crawl, first child start) ...
  for (int i = 0; i < 14; ++i) {
    plans.push_back({StopAt::kRandom, coin(rng) == 0, std::chrono::milliseconds(spread(rng) / 20)});
  }
  // ... and stops anywhere over the first three seconds (the last capture is held, so the stop
  // always lands inside the run).
  for (int i = 0; i < 22; ++i)
    plans.push_back({StopAt::kRandom, coin(rng) == 0, std::chrono::milliseconds(spread(rng))});
  std::shuffle(plans.begin(), plans.end(), rng);
  ASSERT_GE(plans.size(), 50U);

  int number = 0;
  std::map<std::string, int> tally;
  for (const Plan& plan : plans) {
    if (run_once(site, plan, ++number, tally) == Outcome::kHung) return;
  }
  std::printf("%d runs stopped; where the stops landed:\n", number);
  for (const auto& [where, count] : tally) std::printf("  %s: %d\n", where.c_str(), count);
  // Afterwards a normal run (downloads on) still goes all the way.
  EXPECT_EQ(run_once(site, {StopAt::kNever, true, std::chrono::milliseconds(0)}, ++number, tally), Outcome::kWhole);
}

}  // namespace
}  // namespace skimrook
