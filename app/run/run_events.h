#pragma once
// What a run tells its front end while it runs: a closed set of small structs. Four of them are
// what the window shows (a Live Log line, the status line, the progress bar, a row of the pages
// table); a capture that starts shows as the status line too, and carries its numbers typed; the
// run's end carries what the run came to, for a front end that acts on it (the command line's exit
// status). No front end reads the text of an event to learn what happened.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json_style.h"
#include "page_completeness.h"
#include "run_record.h"

namespace skimrook {

// A file a run owes its user beside the screenshots: what it writes after the captures, and the
// time stamps its configuration asks for.
enum class OwedFile { kJsonLog, kReport, kWebArchive, kHashList, kChanges, kTimeStamp };

// One line of the Live Log. The line that announces the run's HTML report also carries the
// report's path, so that the window can open it without reading the text. A line that announces
// files the run has written carries their paths in `saved`, so that a caller can list them
// without reading the text.
struct LogEvent {
  std::string message;
  std::optional<std::filesystem::path> report = std::nullopt;
  std::vector<std::filesystem::path> saved = {};
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

// The status line's new text.
struct StatusEvent {
  std::string message;
  friend bool operator==(const StatusEvent&, const StatusEvent&) = default;
};

// The progress bar's new value, from 0 to 100.
struct ProgressEvent {
  double value = 0.0;
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

// A page the run has recorded, for the Captured Pages table, with the verdict on its completeness
// when it was captured (none for a page that failed or was stopped).
struct PageEvent {
  PageResult page;
  std::optional<PageCompleteness> completeness = std::nullopt;
  friend bool operator==(const PageEvent&, const PageEvent&) = default;
};

// A page's capture begins: page `index` (from 1) of the `total` pages the crawl found, at `url`.
// The window shows it as the status line (capturing_text).
struct CaptureStartedEvent {
  long long index = 0;
  long long total = 0;
  std::string url;
  friend bool operator==(const CaptureStartedEvent&, const CaptureStartedEvent&) = default;
};

// The signal that made a front end stop the run (the command line takes SIGINT and SIGTERM as
// Stop); none for the window's Stop.
enum class StopSignal { kNone, kSigint, kSigterm };

// The run is over: the last event of every run, whatever happened, sent once its other events are
// all queued. What it came to are flags and counts rather than one outcome, for they overlap: a
// Stop during the crawl both stops the run and leaves it without a page.
struct RunEndedEvent {
  // The stop flag stood raised at the run's end (its status reads "Stopped."), and the signal
  // that raised it.
  bool stopped = false;
  StopSignal stop_signal = StopSignal::kNone;
  // The pages the crawl found, and of those recorded, how many were captured and how many failed
  // (the others were stopped, or never reached).
  long long pages_found = 0;
  long long pages_captured = 0;
  long long pages_in_error = 0;
  // The failure that ended the run's guarded section early, as the record's errors and the
  // "Pipeline error: " line give it ("No pages were discovered from the starting URL." among them).
  std::optional<std::string> pipeline_error = std::nullopt;
  // The run failed as a whole: its set-up (nothing else was sent and no file written) or the
  // writing of its JSON log or report (the events after it were not sent).
  std::optional<std::string> run_failure = std::nullopt;
  // The files the run owed and could not write, in the order it tried them (one entry per time
  // stamp that failed).
  std::vector<OwedFile> not_written = {};
  friend bool operator==(const RunEndedEvent&, const RunEndedEvent&) = default;
};

using Event = std::variant<LogEvent, StatusEvent, ProgressEvent, PageEvent, CaptureStartedEvent, RunEndedEvent>;

// The status line that shows a capture starting: "Capturing " + index + "/" + total + ": " + url.
[[nodiscard]] std::string capturing_text(const CaptureStartedEvent& event);

// "HTML report saved: " and the path, with the path carried beside the text (as `report` and in
// `saved`).
[[nodiscard]] LogEvent report_saved_event(const std::filesystem::path& report);

// A line that announces the files `saved`: `message` as it stands, the paths carried beside it.
[[nodiscard]] LogEvent saved_event(std::string message, std::vector<std::filesystem::path> saved);

// The event as the window shows it: a map with "type" ("log", "status", "progress", "page") and
// its one value under "message", "value" or "page"; a capture that starts is its status line.
// The paths a log line carries and a page's completeness are not part of it. The run's end, which
// the window does not show, is "type" "end" with its fields under "run" (end_json).
[[nodiscard]] Json to_json(const Event& event);

// The run's end as a map, its keys in the order of its fields: "stopped", "stop_signal" (null,
// "SIGINT" or "SIGTERM"), "pages_found", "pages_captured", "pages_in_error", "pipeline_error" and
// "run_failure" (text or null), "not_written" (the kinds' names: "json_log", "report",
// "web_archive", "hash_list", "changes", "time_stamp").
[[nodiscard]] Json end_json(const RunEndedEvent& event);

}  // namespace skimrook
