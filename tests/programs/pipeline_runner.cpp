// Runs one whole run without the window, for tests that end the program from outside while its
// captures are running. Arguments: the program's executable (started again for each capture), the
// start URL, the working folder, browser.parallel_captures.

#include <cstdio>
#include <exception>
#include <string>

#include "config_manager.h"
#include "run_session.h"

using namespace skimrook;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pipeline_runner EXECUTABLE URL WORKDIR PARALLEL_CAPTURES\n");
    return 2;
  }
  Config cfg = default_config();
  cfg["browser"]["settle_delay_ms"] = 0;
  cfg["browser"]["scroll_delay_ms"] = 0;
  cfg["browser"]["parallel_captures"] = std::stoll(argv[4]);
  RunSession session(cfg, argv[1], argv[3]);
  // The window's defaults, except Tor off, links followed, a small viewport and a long time-out.
  RunRequest request;
  request.start_url = argv[2];
  request.output_dir = "out";
  request.follow_links = true;
  request.viewport_width = 800;
  request.min_height = 600;
  request.max_height = 3000;
  request.timeout_ms = 300000;
  session.live().set_tor_enabled(false);
  const RunEndedEvent ended = session.run(request);
  if (ended.run_failure) {
    std::fprintf(stderr, "run failed: %s\n", ended.run_failure->c_str());
    return 1;
  }
  return 0;
}
