/*
 * Builds the log events that carry saved or unwritten files, and turns events of each kind into
 * JSON tagged with a "type".
 */
#include "run_events.h"

#include <type_traits>

namespace skimrook {

LogEvent report_saved_event(const std::filesystem::path& report) {
  return LogEvent{"HTML report saved: " + report.string(), report, {report}};
}

LogEvent saved_event(std::string message, std::vector<std::filesystem::path> saved) {
  return LogEvent{std::move(message), std::nullopt, std::move(saved)};
}

LogEvent not_written_event(std::string message, OwedFile file) {
  LogEvent event{std::move(message)};
  event.not_written = file;
  return event;
}

Json to_json(const Event& event) {
  return std::visit(
      [](const auto& ev) -> Json {
        using Kind = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<Kind, LogEvent>) {
          // Only the message goes out; the report path, saved files and not_written mark stay in
          // the event.
          return Json{{"type", "log"}, {"message", ev.message}};
        } else if constexpr (std::is_same_v<Kind, StatusEvent>) {
          return Json{{"type", "status"}, {"message", ev.message}};
        } else if constexpr (std::is_same_v<Kind, ProgressEvent>) {
          return Json{{"type", "progress"}, {"value", ev.value}};
        } else {
          // The last branch takes whatever kind is left, so a new kind without a `page` member
          // fails to compile here.
          return Json{{"type", "page"}, {"page", to_json(ev.page)}};
        }
      },
      event);
}

}  // namespace skimrook
