#include "config_keys.h"

#include <array>
#include <stdexcept>

#include "browser_options.h"
#include "download_scrape.h"
#include "field_reading.h"
#include "proxy_address.h"
#include "run_fields.h"
#include "run_request.h"
#include "utf8.h"

namespace skimrook {
namespace {

std::string key_name(const ConfigKey& self) { return std::string(self.section) + "." + self.key; }

// A key that fills a field: read as the window fills its field, then as Start Run saves it.
void check_field(const Json& cfg, const ConfigKey& self, const std::string& where) {
  const RunField* field = find_run_field(self.section, self.key);
  if (field == nullptr) throw std::logic_error("no field takes " + key_name(self));
  const std::string text = field_text_from_config(*field, cfg, where);
  try {
    (void)field_config_value(*field, text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(key_name(self) + " in the configuration " + where + ": " + e.what());
  }
}

// The SOCKS proxy field, which a run through Tor also needs to be an address it can use.
void check_socks_proxy(const Json& cfg, const ConfigKey& self, const std::string& where) {
  check_field(cfg, self, where);
  const RunField* enabled = find_run_field("tor", "enabled");
  if (!read_check_box(field_text_from_config(*enabled, cfg, where))) return;
  const RunField* proxy = find_run_field(self.section, self.key);
  if (const Result<void> usable = proxy_usable(field_text_from_config(*proxy, cfg, where)); !usable.ok()) {
    throw std::runtime_error(key_name(self) + " in the configuration " + where + ": " + usable.error());
  }
}

// A browser setting that no field covers, read as each capture reads it.
void check_browser_setting(const Json& cfg, const ConfigKey& self, const std::string&) {
  BrowserOptions options = parse_browser_options(require_section(cfg, "browser"));
  std::string reason;
  BrowserOptions::each(options, [&](const char* name, const auto& value) {
    if constexpr (requires { value.ok(); }) {
      if (std::string_view(name) == self.key && !value.ok()) reason = value.error();
    }
  });
  if (!reason.empty()) throw std::runtime_error(reason);
}

void check_folder_names(const Json& cfg, const ConfigKey&, const std::string&) { (void)read_output_folder_names(cfg); }
void check_extensions(const Json& cfg, const ConfigKey&, const std::string&) { (void)allowed_extensions_of(cfg); }
void check_limits(const Json& cfg, const ConfigKey&, const std::string&) { (void)read_limits(cfg); }
void check_schedule(const Json& cfg, const ConfigKey&, const std::string&) { (void)read_capture_schedule(cfg); }
void check_evidence(const Json& cfg, const ConfigKey&, const std::string&) { (void)read_evidence_settings(cfg); }
void check_queue(const Json& cfg, const ConfigKey&, const std::string&) { (void)read_queue_settings(cfg); }

constexpr std::array<ConfigKey, 46> kKnownKeys{{
    {"tor", "enabled", check_field},
    {"tor", "rotate_before_each_page", check_field},
    {"tor", "socks_proxy", check_socks_proxy},
    {"tor", "control_host", check_field},
    {"tor", "control_port", check_field},
    {"tor", "password", check_field},

    {"browser", "headless", check_browser_setting},
    {"browser", "timeout_ms", check_field},
    {"browser", "wait_until", check_browser_setting},
    {"browser", "user_agent", check_field},
    {"browser", "viewport_width", check_field},
    {"browser", "min_height", check_field},
    {"browser", "max_height", check_field},
    {"browser", "device_scale_factor", check_browser_setting},
    {"browser", "ignore_https_errors", check_browser_setting},
    {"browser", "settle_delay_ms", check_browser_setting},
    {"browser", "scroll_step_px", check_browser_setting},
    {"browser", "scroll_delay_ms", check_browser_setting},
    {"browser", "parallel_captures", check_schedule},
    {"browser", "launch_ahead", check_schedule},

    {"crawl", "follow_links", check_field},
    {"crawl", "max_depth", check_field},
    {"crawl", "same_domain_only", check_field},
    {"crawl", "include_querystring_variants", nullptr},
    {"crawl", "max_pages", check_field},
    {"crawl", "max_body_bytes", check_limits},
    {"crawl", "max_links_per_page", check_limits},
    {"crawl", "max_attempts", check_limits},
    {"crawl", "parallel_requests", check_limits},
    {"crawl", "transfer_timeout_ms", check_limits},

    {"downloads", "enabled", check_field},
    {"downloads", "save_dir", check_folder_names},
    {"downloads", "allowed_extensions", check_extensions},
    {"downloads", "max_file_bytes", check_limits},

    {"output", "screenshot_dir", check_folder_names},
    {"output", "log_dir", check_folder_names},
    {"output", "report_dir", check_folder_names},
    {"output", "archive_dir", check_evidence},

    {"evidence", "archive", check_evidence},
    {"evidence", "max_response_bytes", check_evidence},
    {"evidence", "max_page_bytes", check_evidence},
    {"evidence", "timestamp_urls", check_evidence},

    // Whether a run compares itself with an earlier one (read_changes_compare); any value reads
    // as a flag, so there is nothing to check.
    {"changes", "compare", nullptr},

    {"queue", "lease_ms", check_queue},
    {"queue", "host_captures", check_queue},
    {"queue", "password", check_queue},
}};

}  // namespace

std::span<const ConfigKey> known_config_keys() { return kKnownKeys; }

const ConfigKey* find_config_key(std::string_view section, std::string_view key) {
  for (const ConfigKey& known : known_config_keys()) {
    if (section == known.section && key == known.key) return &known;
  }
  return nullptr;
}

void check_config(const Json& cfg, const std::string& where) {
  check_field_sections(cfg, where);
  for (const ConfigKey& known : known_config_keys()) {
    if (known.check != nullptr) known.check(cfg, known, where);
  }
}

Result<void> proxy_usable(std::string_view typed) {
  const std::string proxy = trim(typed);
  if (proxy.empty()) return Failure{"no proxy address given"};
  if (!parse_proxy_address(proxy)) return Failure{"not a proxy address (scheme://host[:port]): " + proxy};
  return {};
}

}  // namespace skimrook
