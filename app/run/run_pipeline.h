#pragma once
// One whole run, from the window's settings to the JSON log and the HTML report. Toolkit-free:
// RunSession runs it on its worker thread with the state it shares with the front end.

#include "run_context.h"

namespace skimrook {

// Runs one whole run on the calling (worker) thread and returns what it came to, for the run's end
// event (its stop_signal left to the caller, see RunSession). Never throws: a set-up that fails
// (nothing emitted, no file written) or a JSON log or report that cannot be written (the events
// after it are not sent) is its run_failure.
[[nodiscard]] RunEndedEvent run_pipeline(RunContext& ctx);

// What Stop does to the run in progress: raises the stop flag, closes the run's HTTP client (its
// requests fail at once) and ends the running capture child (SIGTERM, then SIGKILL), whose page is
// then recorded as stopped. The run goes on to write its log and report. Any thread; never throws.
void stop_run(StopFlag& stop_flag, SharedSlot<HttpClient>& active_client,
              SharedSlot<CaptureChild>& active_capture_process) noexcept;

// What the program does to a run it leaves behind as it ends: raises the stop flag, so that the
// run starts no other capture child, and ends the running one and waits for it (its browser and
// folder go with it). Any thread; never throws.
void abandon_run(StopFlag& stop_flag, SharedSlot<CaptureChild>& active_capture_process) noexcept;

}  // namespace skimrook
