/*
 * Turns a run's events into the JSON maps a front end reads, and builds the log events that carry
 * file paths beside their text. to_json picks the map by the kind of event and relies on the other
 * functions for the larger ones, capturing_text for a capture that starts and end_json for the
 * run's end. No state is kept between calls.
 */
#include "run_events.h"

#include <type_traits>

namespace skimrook {

namespace {

const char* owed_file_name(OwedFile file) {
  switch (file) {
    case OwedFile::kJsonLog:
      return "json_log";
    case OwedFile::kReport:
      return "report";
    case OwedFile::kWebArchive:
      return "web_archive";
    case OwedFile::kHashList:
      return "hash_list";
    case OwedFile::kChanges:
      return "changes";
    case OwedFile::kTimeStamp:
      return "time_stamp";
  }
  // Each named kind returns above, so a kind added to OwedFile needs its own case or it is listed
  // as "?".
  return "?";
}

Json signal_json(StopSignal signal) {
  switch (signal) {
    case StopSignal::kSigint:
      return "SIGINT";
    case StopSignal::kSigterm:
      return "SIGTERM";
    case StopSignal::kNone:
      break;
  }
  return nullptr;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

LogEvent report_saved_event(const std::filesystem::path& report) {
  return LogEvent{"HTML report saved: " + report.string(), report, {report}};
}

LogEvent saved_event(std::string message, std::vector<std::filesystem::path> saved) {
  return LogEvent{std::move(message), std::nullopt, std::move(saved)};
}

// Index 3 of total 25 gives "Capturing 3/25: " and the address.
std::string capturing_text(const CaptureStartedEvent& event) {
  return "Capturing " + std::to_string(event.index) + "/" + std::to_string(event.total) + ": " + event.url;
}

Json end_json(const RunEndedEvent& event) {
  // Made an array from the start, so that a run that owes nothing gives [] and not null.
  Json not_written = Json::array();
  for (const OwedFile file : event.not_written) not_written.push_back(owed_file_name(file));
  return Json{{"stopped", event.stopped},
              {"stop_signal", signal_json(event.stop_signal)},
              {"pages_found", event.pages_found},
              {"pages_captured", event.pages_captured},
              {"pages_in_error", event.pages_in_error},
              {"pipeline_error", optional_text(event.pipeline_error)},
              {"run_failure", optional_text(event.run_failure)},
              {"not_written", std::move(not_written)}};
}

Json to_json(const Event& event) {
  return std::visit(
      [](const auto& ev) -> Json {
        using Kind = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<Kind, LogEvent>) {
          return Json{{"type", "log"}, {"message", ev.message}};
        } else if constexpr (std::is_same_v<Kind, StatusEvent>) {
          return Json{{"type", "status"}, {"message", ev.message}};
        } else if constexpr (std::is_same_v<Kind, ProgressEvent>) {
          return Json{{"type", "progress"}, {"value", ev.value}};
        } else if constexpr (std::is_same_v<Kind, PageEvent>) {
          return Json{{"type", "page"}, {"page", to_json(ev.page)}};
        } else if constexpr (std::is_same_v<Kind, CaptureStartedEvent>) {
          return Json{{"type", "status"}, {"message", capturing_text(ev)}};
        } else {
          // A kind added to Event without a branch above stops the build here, instead of being
          // written as the run's end.
          static_assert(std::is_same_v<Kind, RunEndedEvent>);
          return Json{{"type", "end"}, {"run", end_json(ev)}};
        }
      },
      event);
}

}  // namespace skimrook
