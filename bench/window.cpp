// What the window costs as a long run fills its Captured Pages table: the real window (the window
// library's SkimrookApp, on the display DISPLAY names: ./scripts/with_display.sh gives a private
// one) is fed the events a run sends for each page (its capture's start, its row, the progress bar
// and its Live Log line) through the session's queue, and its own 150 ms poll shows them.
// Prints, at 100, 1,000 and 10,000 rows, the time of a poll that shows one page (the drain of the
// queue, then Tk's update that lays out and draws what changed; median and worst, and the window
// thread's own CPU time, which other processes on its core do not swell), with the table scrolled
// to its top and to its end, and the time per page of a poll that shows a burst of pages;
// then, with the table full, how long the window takes to answer: an `after idle` round trip,
// scrolling, selecting the last row, a resize. Last, the longest the event loop was held at once.
// Usage: bench_window [pages, default 10000] [rows: each page's row alone, without its other events]

#include <tcl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "run_events.h"
#include "skimrook_app.h"

using namespace skimrook;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 40;  // one-page polls at each size, half of them with the view at the end
constexpr int kBurst = 250;   // pages per poll while the table is filled between sizes

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread, in ms.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// A page as a run of an ordinary site records it.
PageResult bench_page(long long i, const std::string& url, const std::string& folder) {
  PageResult page;
  page.url_requested = url;
  page.url_final = url;
  page.title = "Page " + std::to_string(i) + " of the bench site: a title of an ordinary length";
  page.page_height = 1200 + (i % 50) * 100;
  page.elapsed_ms = 900 + i % 700;
  char name[32];
  std::snprintf(name, sizeof name, "%06lld", i);
  page.screenshot = folder + "/screenshots/" + name + "_127.0.0.1_section_page.png";
  page.status = PageStatus::success;
  return page;
}

// One poll's worth of work and what it cost.
struct PollFigures {
  double drain_ms = 0;    // the poll itself: the queue drained into the widgets
  double update_ms = 0;   // Tk's update after it: layout, scroll bars, drawing
  double longest_ms = 0;  // the longest single step of the event loop in all of it
  double cpu_ms = 0;      // the window thread's CPU time in the poll and the update
  [[nodiscard]] double total() const { return drain_ms + update_ms; }
};

class WindowBench {
 public:
  WindowBench(const std::filesystem::path& folder, long long total, bool rows_only)
      : folder_(folder.string()),
        total_(total),
        rows_only_(rows_only),
        app_(AppOptions{folder / ".config.json", folder, bench::skimrook_executable()}) {
    eval("update");
  }

  std::string eval(const std::string& script) { return app_.interp().eval(script); }
  [[nodiscard]] long long rows() const { return next_ - 1; }

  // Queues the events of `pages` more pages, then runs the event loop until the window's own poll
  // has shown them, and Tk's update after it.
  PollFigures poll(int pages) {
    std::string last_status;
    for (int k = 0; k < pages; ++k, ++next_) {
      const std::string url =
          "http://127.0.0.1:8080/section-" + std::to_string(next_ / 100) + "/page-" + std::to_string(next_);
      const CaptureStartedEvent started{next_, total_, url};
      if (!rows_only_) {
        last_status = capturing_text(started);
        app_._emit(started);
      }
      app_._emit(PageEvent{bench_page(next_, url, folder_)});
      if (!rows_only_) {
        app_._emit(ProgressEvent{static_cast<double>(next_) / static_cast<double>(total_) * 100.0});
        app_._emit(LogEvent{"SUCCESS: " + url});
      }
    }
    if (rows_only_) {
      // The poll is seen by the status line: one event that the window shows there, after the rows.
      last_status = "rows up to " + std::to_string(next_ - 1);
      app_._emit(StatusEvent{last_status});
    }
    PollFigures figures;
    // The poll is a timer of the event loop: each step is timed, and the step after which the status
    // line shows the last page's capture is the poll (it drains everything queued at once).
    for (;;) {
      const auto start = Clock::now();
      const double cpu = thread_cpu_ms();
      const bool did = Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0;
      const double step = ms_since(start);
      figures.longest_ms = std::max(figures.longest_ms, step);
      if (app_.interp().get_var("status_var") == last_status) {
        figures.drain_ms = step;
        figures.cpu_ms = thread_cpu_ms() - cpu;
        break;
      }
      if (!did) Tcl_Sleep(1);
    }
    const auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    eval("update");
    figures.cpu_ms += thread_cpu_ms() - cpu;
    figures.update_ms = ms_since(start);
    figures.longest_ms = std::max(figures.longest_ms, figures.update_ms);
    return figures;
  }

  // Runs `script` and then Tk's update, timed together.
  double answer(const std::string& script) {
    const auto start = Clock::now();
    eval(script);
    eval("update");
    return ms_since(start);
  }

  // An idle callback asked for now, and the event loop run until it has run.
  double idle_round_trip() {
    eval("set ::bench_answered 0");
    const auto start = Clock::now();
    eval("after idle {set ::bench_answered 1}");
    while (app_.interp().get_var("bench_answered") != "1") Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
    return ms_since(start);
  }

 private:
  std::string folder_;
  long long total_;
  bool rows_only_;
  SkimrookApp app_;
  long long next_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  const long long pages = argc > 1 ? std::atoll(argv[1]) : 10000;
  const bool rows_only = argc > 2 && std::string(argv[2]) == "rows";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "DISPLAY is not set: run under ./scripts/with_display.sh\n");
    return 1;
  }
  if (pages < kSamples) {
    std::fprintf(stderr, "give at least %d pages\n", kSamples);
    return 1;
  }
  bench::ScratchFolder scratch("skimrook-bench-window");
  WindowBench bench(scratch.path(), pages, rows_only);
  const std::string tree = widgets::kTree;

  std::printf("bench_window: %lld pages, %s, %d ms poll\n", pages,
              rows_only ? "each its row alone" : "4 events each (capture start, row, progress, log line)",
              SkimrookApp::kPollIntervalMs);
  std::printf("load: %s\n\n", bench::uptime_text().c_str());
  std::printf("%8s | %-40s | %-40s | %s\n", "rows", "poll of 1 page, view at top (ms)",
              "poll of 1 page, view at end (ms)", "burst poll before it");
  std::printf("%8s | %-40s | %-40s | %s\n", "", "drain+update median, worst; CPU median", "the same", "(ms per page)");

  double longest_single = 0;  // the longest step of the event loop in the one-page polls
  double longest_burst = 0;   // and in the bursts
  std::vector<long long> sizes;
  for (const long long size : {100LL, 1000LL, 10000LL}) {
    if (size < pages) sizes.push_back(size);
  }
  sizes.push_back(pages);
  for (const long long size : sizes) {
    // The table filled in bursts up to the size less the samples; the last burst is timed.
    double burst_per_page = 0;
    while (bench.rows() < size - kSamples) {
      const int n = static_cast<int>(std::min<long long>(kBurst, size - kSamples - bench.rows()));
      const PollFigures burst = bench.poll(n);
      burst_per_page = burst.total() / n;
      longest_burst = std::max(longest_burst, burst.longest_ms);
    }
    std::vector<double> top, top_drain, top_cpu, end, end_drain, end_cpu;
    for (int i = 0; i < kSamples; ++i) {
      const bool at_end = i % 2 == 1;
      bench.eval(tree + " yview moveto " + (at_end ? "1" : "0") + "\nupdate");
      const PollFigures one = bench.poll(1);
      longest_single = std::max(longest_single, one.longest_ms);
      (at_end ? end : top).push_back(one.total());
      (at_end ? end_drain : top_drain).push_back(one.drain_ms);
      (at_end ? end_cpu : top_cpu).push_back(one.cpu_ms);
    }
    std::printf("%8lld | %6.2f (drain %4.2f), %6.2f; CPU %5.2f   | %6.2f (drain %4.2f), %6.2f; CPU %5.2f   | %.3f\n",
                bench.rows(), median(top), median(top_drain), worst(top), median(top_cpu), median(end),
                median(end_drain), worst(end), median(end_cpu), burst_per_page);
  }

  std::printf("\nwith %lld rows, the window answers (ms, the action and Tk's update):\n", bench.rows());
  std::vector<double> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(bench.idle_round_trip());
  std::printf("  after idle round trip        %8.2f\n", median(idle));
  std::printf("  update with nothing to do    %8.2f\n", bench.answer(""));
  std::printf("  scroll to the end            %8.2f\n", bench.answer(tree + " yview moveto 1"));
  std::printf("  scroll to the top            %8.2f\n", bench.answer(tree + " yview moveto 0"));
  std::printf("  scroll 5 rows down           %8.2f\n", bench.answer(tree + " yview scroll 5 units"));
  bench.answer(tree + " yview moveto 1");
  std::printf("  click a row at the end       %8.2f\n",
              bench.answer("event generate " + tree + " <ButtonPress-1> -x 60 -y 80\nevent generate " + tree +
                           " <ButtonRelease-1> -x 60 -y 80"));
  std::printf("  resize the window            %8.2f\n", bench.answer("wm geometry . 1100x760"));
  std::printf("  resize it back               %8.2f\n", bench.answer("wm geometry . 1200x820"));
  std::printf("\nlongest the event loop was held by one step: %.2f ms in the one-page polls, %.2f ms in the bursts\n",
              longest_single, longest_burst);
  std::printf("load: %s\n", bench::uptime_text().c_str());
  return 0;
}
