#pragma once
// What skimrook-run makes of the run's events: the progress line it shows on a terminal, and the
// exit status the run's outcome gives. No toolkit; used on the main thread only.

#include <chrono>
#include <optional>
#include <string>

#include "run_events.h"

namespace skimrook::cli {

// A duration as a clock shows it: "0:42", "12:05", "1:02:03".
[[nodiscard]] std::string clock_text(std::chrono::seconds duration);

// The progress line: page i of n and its URL (from the status "Capturing i/n: <url>"), the time
// since the run began and an estimate of the time left (from the share of pages recorded, as the
// progress bar shows it). Before the first capture it shows the status line's text instead.
class ProgressLine {
 public:
  // Takes the status and progress events; ignores the others.
  void see(const Event& event);
  // The line, at most `width` - 1 columns (a full last column would wrap on some terminals); empty
  // until the run has sent a status.
  [[nodiscard]] std::string text(std::chrono::seconds elapsed, int width) const;

 private:
  std::string status_;
  long long page_ = 0;
  long long pages_ = 0;
  std::string url_;
  double percent_ = 0.0;
};

// The exit status of a run from its events, the first that applies: 130 when stopped by SIGINT,
// 143 by SIGTERM; 1 when the run failed ("Pipeline error: " in the Live Log, or run_pipeline
// threw), found no page, captured no page successfully, or could not write a file it owes (a log
// line whose `not_written` is set); 0 otherwise.
class RunOutcome {
 public:
  void see(const Event& event);
  [[nodiscard]] int exit_status(bool pipeline_threw, std::optional<int> stop_signal) const;

 private:
  bool pipeline_error_ = false;
  bool no_pages_ = false;
  bool owed_file_missing_ = false;
  long long captured_ = 0;
};

// The pages a run recorded and how many of them may be incomplete (their verdict in the page
// events), for the command line's last line.
class IncompletePages {
 public:
  void see(const Event& event);
  // "N of M pages may be incomplete.", M counting every page recorded; nothing when none may be.
  [[nodiscard]] std::optional<std::string> line() const;

 private:
  long long pages_ = 0;
  long long incomplete_ = 0;
};

}  // namespace skimrook::cli
