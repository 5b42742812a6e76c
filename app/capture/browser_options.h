#pragma once
// The browser settings of one capture: the configuration's browser section read into a struct,
// and the JSON form in which they cross to the capture child.

#include <optional>
#include <string>

#include "json_style.h"
#include "setting.h"

namespace skimrook {

// When a navigation counts as done: after the load event with the network quiet, after the load
// event, after the document's DOMContentLoaded, or as soon as the new document is committed.
enum class WaitUntil { networkidle, load, domcontentloaded, commit };

// The browser section's settings, each with the value a missing key takes. A value that cannot be
// read is kept as unreadable and fails the capture at the step that uses it: the launch settings
// (viewport_width, min_height, user_agent, device_scale_factor) fail the capture as a whole before
// the browser starts, the others fail the page's capture with the reason in its record.
struct BrowserOptions {
  bool headless = true;
  Setting<long long> viewport_width = 1440;
  Setting<long long> min_height = 900;
  // The user agent the page sends; none: the browser's own.
  Setting<std::optional<std::string>> user_agent{std::nullopt};
  bool ignore_https_errors = true;
  Setting<double> device_scale_factor = 1.0;
  Setting<long long> timeout_ms = 30000;
  Setting<WaitUntil> wait_until = WaitUntil::networkidle;
  Setting<long long> settle_delay_ms = 1500;
  Setting<long long> scroll_step_px = 800;
  Setting<long long> scroll_delay_ms = 100;
  Setting<long long> max_height = 20000;

  bool operator==(const BrowserOptions&) const = default;

  // Every setting above with its key in the browser section: the one list through which the
  // settings are read, written and sent to the capture child.
  template <typename Options, typename Visit>
  static void each(Options& options, Visit&& visit) {
    visit("headless", options.headless);
    visit("viewport_width", options.viewport_width);
    visit("min_height", options.min_height);
    visit("user_agent", options.user_agent);
    visit("ignore_https_errors", options.ignore_https_errors);
    visit("device_scale_factor", options.device_scale_factor);
    visit("timeout_ms", options.timeout_ms);
    visit("wait_until", options.wait_until);
    visit("settle_delay_ms", options.settle_delay_ms);
    visit("scroll_step_px", options.scroll_step_px);
    visit("scroll_delay_ms", options.scroll_delay_ms);
    visit("max_height", options.max_height);
  }
};

// Reads a browser section (a JSON object; anything else reads as an empty one). Keys it does not
// know are left alone. Never throws: a value that cannot be read becomes an unreadable setting
// whose reason names the key and the value, e.g.
// Browser setting settle_delay_ms is not a whole number: soon
// The rules, kept from the first versions of the file (value_reading.h):
// - a flag (headless, ignore_https_errors) follows setting_truth;
// - a whole number follows loose_whole_number (5.7 reads as 5, "1_000" as 1000);
// - device_scale_factor follows loose_real_number ("1.5" reads as 1.5, never by the locale);
// - user_agent: a false value means none, else it must be a text;
// - wait_until is one of networkidle, load, domcontentloaded, commit.
// A run hands in the section with the keys the window's fields fill (viewport_width, min_height,
// max_height, timeout_ms, user_agent) already replaced by the fields' values (see run_setup.cpp),
// so of a stored file only the keys no field fills are read by these rules.
[[nodiscard]] BrowserOptions parse_browser_options(const Json& section);

// The name of a WaitUntil, as the browser section writes it.
[[nodiscard]] const char* wait_until_name(WaitUntil wait_until);

// The form in which the options cross to the capture child, and back: {"settings": {...}} with
// every readable setting by its key, plus {"unreadable": {key: reason}} for the others. from_json
// gives back options equal to the ones written; an object without "settings" reads as the
// defaults.
void to_json(Json& json, const BrowserOptions& options);
void from_json(const Json& json, BrowserOptions& options);

}  // namespace skimrook
