#pragma once
// What a run shares with the window, handed to each stage of the run.

#include <filesystem>
#include <string>

#include "capture_process.h"
#include "http_client.h"
#include "live_settings.h"
#include "run_request.h"
#include "run_state.h"

namespace skimrook {

// Everything a run shares with the window. All members outlive the run.
struct RunContext {
  const RunRequest& request;  // the window's fields as they stood when the run started
  const LiveSettings& live;   // what the run reads again while it runs
  GuardedConfig& cfg;         // the in-memory configuration
  EventQueue& log_queue;      // events to the window
  StopFlag& stop_flag;
  SharedSlot<HttpClient>& active_client;
  SharedSlot<CaptureChild>& active_capture_process;
  std::filesystem::path capture_executable;  // the program's own executable
  std::filesystem::path working_dir;         // base for a relative Output Base Dir

  // One line of the Live Log. Any thread.
  void log(std::string message) { log_queue.put(LogEvent{std::move(message)}); }
  // The status line's new text. Any thread.
  void status(std::string message) { log_queue.put(StatusEvent{std::move(message)}); }
};

}  // namespace skimrook
