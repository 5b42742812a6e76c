#pragma once
// What a run shares with its front end, handed to each stage of the run. Only RunSession makes
// one (run_session.h): a front end never assembles it.

#include <filesystem>
#include <string>

#include "capture_process.h"
#include "http_client.h"
#include "live_settings.h"
#include "run_request.h"
#include "run_state.h"

namespace skimrook {

// Everything a run shares with its front end, each member named where it is made
// (RunContext{.request = ..., .live = ...}). All members outlive the run.
struct RunContext {
  const RunRequest& request;  // the window's fields as they stood when the run started
  const LiveSettings& live;   // what the run reads again while it runs
  GuardedConfig& cfg;         // the in-memory configuration
  EventQueue& events;         // events to the front end
  StopFlag& stop_flag;
  SharedSlot<HttpClient>& active_client;
  SharedSlot<CaptureChild>& active_capture_process;
  std::filesystem::path capture_executable;  // the program's own executable
  std::filesystem::path working_dir;         // base for a relative Output Base Dir

  // One event to the front end. Any thread.
  void emit(Event event) { events.put(std::move(event)); }
  // One line of the Live Log. Any thread.
  void log(std::string message) { emit(LogEvent{std::move(message)}); }
  // The status line's new text. Any thread.
  void status(std::string message) { emit(StatusEvent{std::move(message)}); }
};

}  // namespace skimrook
