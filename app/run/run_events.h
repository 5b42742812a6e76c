#pragma once
// What a run tells the window while it runs: one of four kinds of event, each a small struct.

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
enum class OwedFile { json_log, report, web_archive, hash_list, changes, time_stamp };

// One line of the Live Log. The line that announces the run's HTML report also carries the
// report's path, so that the window can open it without reading the text. A line that announces
// files the run has written carries their paths in `saved`, so that a caller can list them
// without reading the text. A line that says a file the run owes could not be written names its
// kind in `not_written`, so that a caller can tell the run's proof is missing without reading it.
struct LogEvent {
  std::string message;
  std::optional<std::filesystem::path> report = std::nullopt;
  std::vector<std::filesystem::path> saved = {};
  std::optional<OwedFile> not_written = std::nullopt;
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

using Event = std::variant<LogEvent, StatusEvent, ProgressEvent, PageEvent>;

// "HTML report saved: " and the path, with the path carried beside the text (as `report` and in
// `saved`).
[[nodiscard]] LogEvent report_saved_event(const std::filesystem::path& report);

// A line that announces the files `saved`: `message` as it stands, the paths carried beside it.
[[nodiscard]] LogEvent saved_event(std::string message, std::vector<std::filesystem::path> saved);

// A line saying that the owed file `file` could not be written: `message` as it stands, the
// file's kind carried beside it.
[[nodiscard]] LogEvent not_written_event(std::string message, OwedFile file);

// The event as a map with "type" ("log", "status", "progress", "page") and its one value under
// "message", "value" or "page". The paths and the file kind a log line carries and a page's
// completeness are not part of it.
[[nodiscard]] Json to_json(const Event& event);

}  // namespace skimrook
