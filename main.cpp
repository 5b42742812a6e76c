// Program entry: prepares the browser layer's environment, then either runs as a capture child
// (when started with the capture marker in its environment) or opens the window.

#include "capture_process.h"
#include "skimrook_app.h"

int main() {
  if (const auto child_status = skimrook::start_program()) return *child_status;
  return skimrook::run_skimrook_window();
}
