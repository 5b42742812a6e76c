#pragma once
// What skimrook-run makes of the run's typed events: the progress line it shows on a terminal, and
// the exit status the run's end gives. It reads no Live Log text. No toolkit; main thread only.

#include <chrono>
#include <optional>
#include <string>

#include "run_events.h"

namespace skimrook::cli {

// A duration as a clock shows it: "0:42", "12:05", "1:02:03".
[[nodiscard]] std::string clock_text(std::chrono::seconds duration);

// The progress line: page i of n and its URL (from the capture that started last), the time since
// the run began and an estimate of the time left (from the share of pages recorded, as the
// progress bar shows it). Before the first capture it shows the status line's text instead.
class ProgressLine {
 public:
  // Takes the capture, status and progress events; ignores the others.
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

// The exit status of a run from its end, the first that applies: 130 when stopped by SIGINT, 143
// by SIGTERM; 1 when the run failed (a pipeline error, or it failed as a whole), found no page,
// captured no page successfully, or could not write a file it owes; 0 otherwise. (2, a usage or
// configuration error, is given before any run.)
[[nodiscard]] int exit_status(const RunEndedEvent& ended);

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
