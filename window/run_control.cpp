// Run control: Start Run, Stop and Rotate Now, the worker thread's body, and what happens to a
// running capture child when the window closes.

#include "skimrook_app.h"

namespace skimrook {

void SkimrookApp::start_run() {}

void SkimrookApp::stop_run() {}

void SkimrookApp::rotate_now() {}

void SkimrookApp::_run_pipeline() {}

void SkimrookApp::_on_window_closed() {
  // A capture child still running gets SIGTERM and is waited for (killed if it will not end).
  if (auto child = active_capture_process.get()) end_capture_child(*child);
}

}  // namespace skimrook
