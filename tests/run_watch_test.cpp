// What skimrook-run makes of a run's events: the progress line and the exit status.

#include "run_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace skimrook::cli {
namespace {

using std::chrono::seconds;

TEST(RunWatch, ClockTexts) {
  EXPECT_EQ(clock_text(seconds(0)), "0:00");
  EXPECT_EQ(clock_text(seconds(42)), "0:42");
  EXPECT_EQ(clock_text(seconds(725)), "12:05");
  EXPECT_EQ(clock_text(seconds(3723)), "1:02:03");
  EXPECT_EQ(clock_text(seconds(-5)), "0:00");
}

TEST(RunWatch, ProgressLineFollowsTheRun) {
  ProgressLine line;
  EXPECT_EQ(line.text(seconds(1), 80), "");
  line.see(StatusEvent{"Waiting for Tor: 50%"});
  EXPECT_EQ(line.text(seconds(3), 80), "0:03  Waiting for Tor: 50%");
  line.see(CaptureStartedEvent{1, 4, "http://127.0.0.1/a"});
  EXPECT_EQ(line.text(seconds(10), 80), "Page 1/4  0:10  http://127.0.0.1/a");
  line.see(ProgressEvent{25.0});
  line.see(CaptureStartedEvent{2, 4, "http://127.0.0.1/b"});
  EXPECT_EQ(line.text(seconds(20), 80), "Page 2/4  0:20  ~1:00 left  http://127.0.0.1/b");
  // Cut to the terminal's width less one column.
  EXPECT_EQ(line.text(seconds(20), 12), "Page 2/4  0");
  line.see(LogEvent{"ignored"});
  EXPECT_EQ(line.text(seconds(20), 12), "Page 2/4  0");
}

// The exit status comes from the run's end alone, whose flags and counts overlap: the first that
// applies of 130 (stopped by SIGINT), 143 (by SIGTERM), 1 (a failure, no page found or captured, a
// file owed not written), else 0.
TEST(RunWatch, ExitStatuses) {
  struct Case {
    const char* name;
    RunEndedEvent ended;
    int status;
  };
  const std::string no_pages = "No pages were discovered from the starting URL.";
  const auto owed = [](std::vector<OwedFile> files) {
    return RunEndedEvent{.pages_found = 1, .pages_captured = 1, .not_written = std::move(files)};
  };
  const std::vector<Case> cases = {
      {"one page captured", {.pages_found = 1, .pages_captured = 1}, 0},
      {"one of two pages failed", {.pages_found = 2, .pages_captured = 1, .pages_in_error = 1}, 0},
      {"the only page failed", {.pages_found = 1, .pages_in_error = 1}, 1},
      {"no page found", {.pipeline_error = no_pages}, 1},
      {"a pipeline error after a capture",
       {.pages_found = 2, .pages_captured = 1, .pipeline_error = "Screenshot process exited with code 1"},
       1},
      {"set-up failed", {.run_failure = "configuration key output.log_dir is missing"}, 1},
      {"the log could not be written",
       {.pages_found = 1, .pages_captured = 1, .run_failure = "disk full", .not_written = {OwedFile::kJsonLog}},
       1},
      // A Stop during the crawl both stops the run and finds no page.
      {"SIGINT during the crawl",
       {.stopped = true, .stop_signal = StopSignal::kSigint, .pipeline_error = no_pages},
       130},
      {"SIGTERM during the crawl",
       {.stopped = true, .stop_signal = StopSignal::kSigterm, .pipeline_error = no_pages},
       143},
      {"a Stop without a signal during the crawl", {.stopped = true, .pipeline_error = no_pages}, 1},
      {"a Stop without a signal after a capture", {.stopped = true, .pages_found = 3, .pages_captured = 1}, 0},
      {"SIGTERM mid-capture",
       {.stopped = true, .stop_signal = StopSignal::kSigterm, .pages_found = 3, .pages_captured = 1},
       143},
      {"SIGINT before any capture", {.stopped = true, .stop_signal = StopSignal::kSigint, .pages_found = 3}, 130},
      {"SIGTERM and a failed set-up", {.stopped = true, .stop_signal = StopSignal::kSigterm, .run_failure = "x"}, 143},
      {"the web archive not written", owed({OwedFile::kWebArchive}), 1},
      {"the hash list not written", owed({OwedFile::kHashList}), 1},
      {"the changes not written", owed({OwedFile::kChanges}), 1},
      {"a time stamp not written", owed({OwedFile::kTimeStamp}), 1},
      {"a time stamp not written after SIGTERM",
       {.stopped = true,
        .stop_signal = StopSignal::kSigterm,
        .pages_found = 1,
        .pages_captured = 1,
        .not_written = {OwedFile::kTimeStamp}},
       143},
      {"SIGINT, a pipeline error and a file not written at once",
       {.stopped = true,
        .stop_signal = StopSignal::kSigint,
        .pages_found = 2,
        .pages_in_error = 1,
        .pipeline_error = "x",
        .not_written = {OwedFile::kHashList}},
       130},
  };
  for (const Case& c : cases) EXPECT_EQ(exit_status(c.ended), c.status) << c.name;
}

// The command line follows the typed events and never their texts: status and log lines that read
// like a capture, a pipeline error or no page change neither the progress line nor the exit
// status, and a run whose lines say nothing of the kind still gets its status from its end.
TEST(RunWatch, FollowsTypedEventsNotTheirTexts) {
  const std::string url = "http://127.0.0.1/a";
  const std::vector<Event> lookalikes = {
      StatusEvent{"Capturing 3/9: http://127.0.0.1/x"},
      LogEvent{"Pipeline error: disk full"},
      LogEvent{"No pages were discovered from the starting URL."},
      LogEvent{"Cannot save the web archive: x"},
  };
  ProgressLine line;
  for (const Event& event : lookalikes) line.see(event);
  EXPECT_EQ(line.text(seconds(5), 80), "0:05  Capturing 3/9: http://127.0.0.1/x") << "a status is only shown";
  line.see(CaptureStartedEvent{1, 2, url});
  for (const Event& event : lookalikes) line.see(event);
  EXPECT_EQ(line.text(seconds(6), 80), "Page 1/2  0:06  " + url);

  struct Case {
    const char* name;
    std::vector<Event> events;  // a run's events, its end last
    int status;
  };
  const RunEndedEvent captured{.pages_found = 1, .pages_captured = 1};
  std::vector<Event> looks_failed = lookalikes;
  looks_failed.push_back(captured);
  const std::vector<Case> cases = {
      {"lines that read like failures", looks_failed, 0},
      {"a failure said in other words",
       {LogEvent{"Something went wrong."}, RunEndedEvent{.pages_found = 1, .pipeline_error = "x"}},
       1},
      {"no line at all", {RunEndedEvent{.stopped = true, .stop_signal = StopSignal::kSigterm}}, 143},
  };
  for (const Case& c : cases) {
    std::optional<int> status;
    for (const Event& event : c.events) {
      if (const auto* ended = std::get_if<RunEndedEvent>(&event)) status = exit_status(*ended);
    }
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// The last line counts the pages whose verdict says they may be incomplete, out of every page
// recorded (failed and stopped ones have no verdict).
TEST(RunWatch, IncompletePagesLine) {
  const auto page = [](std::optional<bool> complete) {
    PageEvent event;
    if (complete) {
      PageCompleteness verdict;
      verdict.load_event = true;
      if (!*complete) verdict.pending.push_back({"http://127.0.0.1/slow.png", "Image", ""});
      event.completeness = verdict;
    }
    return Event{event};
  };
  IncompletePages none;
  for (const Event& event : {page(true), page(std::nullopt), Event{LogEvent{"OK"}}}) none.see(event);
  EXPECT_EQ(none.line(), std::nullopt);

  IncompletePages some;
  for (const Event& event : {page(true), page(false), page(std::nullopt), page(false), Event{ProgressEvent{50.0}}}) {
    some.see(event);
  }
  EXPECT_EQ(some.line(), "2 of 4 pages may be incomplete.");
}

}  // namespace
}  // namespace skimrook::cli
