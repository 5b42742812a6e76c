#pragma once
// One URL into one full-page PNG, in a fresh headless Chromium of its own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_record.h"

namespace skimrook {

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

// The most device pixels (width x height x device_scale_factor squared) one screenshot may hold:
// 1440 x 100,000 at scale 1. A larger page is captured from its top down to this area.
inline constexpr long long MAX_CAPTURE_PIXELS = 1440LL * 100000LL;

// Problems that did not keep a page from being captured, one line each naming the page, for the
// run record's errors: a capture cut at MAX_CAPTURE_PIXELS, scripts stopped because they held the
// page, an error page shown by the browser instead of the site's answer.
using CaptureNotes = std::vector<std::string>;

// capture_fullpage that also fills `timings` and `notes` (either may be null).
[[nodiscard]] PageResult capture_fullpage(std::string_view url, std::string_view output_path,
                                          const std::optional<std::string>& proxy_server,
                                          const BrowserSettings& browser_cfg, CaptureTimings* timings,
                                          CaptureNotes* notes = nullptr);

}  // namespace skimrook
