// Runs one whole run without the window, for tests that end the program from outside while its
// captures are running. Arguments: the program's executable (started again for each capture), the
// start URL, the working folder, browser.parallel_captures.

#include <cstdio>
#include <exception>
#include <string>

#include "capture_process.h"
#include "config_manager.h"
#include "field_reading.h"
#include "run_pipeline.h"
#include "run_state.h"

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
  GuardedConfig guarded(cfg);
  FieldMirror fields;
  const std::pair<const char*, std::string> values[] = {
      {"url_var", argv[2]},         {"output_dir_var", "out"},  {"ua_var", ""},
      {"proxy_enabled_var", "0"},   {"rotate_var", "0"},        {"follow_links_var", "1"},
      {"same_domain_var", "1"},     {"downloads_var", "0"},     {"max_depth_var", "1"},
      {"max_pages_var", "25"},      {"proxy_var", ""},          {"control_host_var", "127.0.0.1"},
      {"control_port_var", "9051"}, {"password_var", ""},       {"width_var", "800"},
      {"min_height_var", "600"},    {"max_height_var", "3000"}, {"timeout_var", "300000"},
  };
  for (const auto& [name, value] : values) fields.set(name, value);
  EventQueue queue;
  StopFlag stop;
  SharedSlot<HttpClient> client;
  SharedSlot<CaptureChild> child;
  RunContext ctx{fields, guarded, queue, stop, client, child, argv[1], argv[3]};
  try {
    run_pipeline(ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
