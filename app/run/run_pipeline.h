#pragma once
// One whole run, from the window's settings to the JSON log and the HTML report. Toolkit-free:
// the window hands in its shared state and runs this on the worker thread.

#include <filesystem>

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
};

// Runs one whole run on the calling (worker) thread. Throws std::runtime_error when the setup fails
// (nothing emitted, no file written) or when writing the JSON log or the report fails (the events
// after it are not sent); the caller writes the text to standard error.
void run_pipeline(RunContext& ctx);

}  // namespace skimrook
