#pragma once
// One URL into one full-page PNG, in a fresh headless Chromium of its own.

#include "run_record.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skimrook {

// Environment variable that points the browser layer at a per-user folder of installed
// browsers (searched before Debian's /usr/lib/chromium/chromium).
inline constexpr const char* BROWSERS_PATH_ENV = "SKIMROOK_BROWSERS_PATH";

// Captures url into output_path. Expected failures (navigation, scripts, screenshot) are inside the
// returned PageResult; throws std::runtime_error when the browser cannot be launched or the context
// or page cannot be made, or browser_cfg holds a device_scale_factor that is not a number.
[[nodiscard]] PageResult capture_fullpage(std::string_view url, std::string_view output_path,
                                          const std::optional<std::string>& proxy_server,
                                          const BrowserSettings& browser_cfg);

// Where the time of one capture went, for measuring: each step's name and its milliseconds, in
// order, plus when the navigation's own network-idle rule and Chromium's networkIdle lifecycle
// event were reached (milliseconds after the navigation started; negative when not seen).
struct CaptureTimings {
  std::vector<std::pair<std::string, double>> steps;
  double own_idle_ms = -1;
  double chromium_idle_ms = -1;
  double load_ms = -1;
};

// capture_fullpage that also fills `timings`.
[[nodiscard]] PageResult capture_fullpage(std::string_view url, std::string_view output_path,
                                          const std::optional<std::string>& proxy_server,
                                          const BrowserSettings& browser_cfg, CaptureTimings* timings);

}  // namespace skimrook
