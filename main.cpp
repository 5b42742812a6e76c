// Program entry: prepares the browser layer's environment, then either runs as a capture child
// (when started with the capture marker in its environment) or opens the window.

#include <cstdlib>
#include <string>

#include "browser_process.h"
#include "capture_process.h"
#include "skimrook_app.h"

int main() {
  // Every capture child inherits this, so it must be set before anything else.
  const char* home = std::getenv("HOME");
  const std::string browsers = std::string(home != nullptr ? home : "") + "/.cache/skimrook/browsers";
  setenv(skimrook::BROWSERS_PATH_ENV, browsers.c_str(), 1);

  if (std::getenv(skimrook::CAPTURE_CHILD_ENV) != nullptr) {
    return skimrook::capture_child_main();
  }
  return skimrook::run_skimrook_window();
}
