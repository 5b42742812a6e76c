// What skimrook-run makes of a run's events: the progress line and the exit status.

#include "run_watch.h"

#include <gtest/gtest.h>

#include <csignal>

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
  line.see(StatusEvent{"Capturing 1/4: http://127.0.0.1/a"});
  EXPECT_EQ(line.text(seconds(10), 80), "Page 1/4  0:10  http://127.0.0.1/a");
  line.see(ProgressEvent{25.0});
  line.see(StatusEvent{"Capturing 2/4: http://127.0.0.1/b"});
  EXPECT_EQ(line.text(seconds(20), 80), "Page 2/4  0:20  ~1:00 left  http://127.0.0.1/b");
  // Cut to the terminal's width less one column.
  EXPECT_EQ(line.text(seconds(20), 12), "Page 2/4  0");
  line.see(LogEvent{"ignored"});
  EXPECT_EQ(line.text(seconds(20), 12), "Page 2/4  0");
}

TEST(RunWatch, ExitStatuses) {
  const auto page = [](PageStatus status) {
    PageResult result;
    result.status = status;
    return PageEvent{result};
  };
  struct Case {
    std::vector<Event> events;
    bool threw;
    std::optional<int> signal;
    int status;
  };
  const std::vector<Case> cases = {
      {{page(PageStatus::success)}, false, std::nullopt, 0},
      {{page(PageStatus::error), page(PageStatus::success)}, false, std::nullopt, 0},
      {{page(PageStatus::error)}, false, std::nullopt, 1},
      {{}, false, std::nullopt, 1},
      {{page(PageStatus::success)}, true, std::nullopt, 1},
      {{page(PageStatus::success), LogEvent{"Pipeline error: disk full"}}, false, std::nullopt, 1},
      {{LogEvent{"No pages were discovered from the starting URL."}}, false, std::nullopt, 1},
      {{page(PageStatus::success)}, false, SIGINT, 130},
      {{}, true, SIGTERM, 143},
      // A file the run owes that could not be written, whichever it is, fails the run; a line that
      // only reads like one does not, nor does a stop lose its own status to it.
      {{page(PageStatus::success), not_written_event("Cannot save the web archive: x", OwedFile::web_archive)},
       false,
       std::nullopt,
       1},
      {{page(PageStatus::success), not_written_event("Cannot save the hash list: x", OwedFile::hash_list)},
       false,
       std::nullopt,
       1},
      {{page(PageStatus::success), not_written_event("Cannot save the changes report: x", OwedFile::changes)},
       false,
       std::nullopt,
       1},
      {{page(PageStatus::success), not_written_event("Time stamp failed: x", OwedFile::time_stamp)},
       false,
       std::nullopt,
       1},
      {{page(PageStatus::success), LogEvent{"Cannot save the web archive: x"}}, false, std::nullopt, 0},
      {{page(PageStatus::success), not_written_event("Time stamp failed: x", OwedFile::time_stamp)},
       false,
       SIGTERM,
       143},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RunOutcome outcome;
    for (const Event& event : cases[i].events) outcome.see(event);
    EXPECT_EQ(outcome.exit_status(cases[i].threw, cases[i].signal), cases[i].status) << "case " << i;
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
