#pragma once
// The main window.

namespace skimrook {

// Builds the window and runs the event loop until it closes. Returns the process exit status.
int run_skimrook_window();

}  // namespace skimrook
