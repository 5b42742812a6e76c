#include "run_fields.h"

#include <array>
#include <stdexcept>
#include <type_traits>

#include "field_reading.h"
#include "utf8.h"

namespace skimrook {
namespace {

constexpr RequestMember kNoRequest{};

constexpr std::array<RunField, 18> kRunFields{{
    {"url_var", FieldKind::kText, nullptr, nullptr, kDefaultStartUrl, &RunRequest::start_url, nullptr},
    {"output_dir_var", FieldKind::kText, nullptr, nullptr, nullptr, &RunRequest::output_dir, nullptr},
    {"ua_var", FieldKind::kText, "browser", "user_agent", "", &RunRequest::user_agent, nullptr},
    {"proxy_enabled_var", FieldKind::kBoolean, "tor", "enabled", "1", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_tor_enabled(read_check_box(v)); }},
    {"rotate_var", FieldKind::kBoolean, "tor", "rotate_before_each_page", "0", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_rotate_before_each_page(read_check_box(v)); }},
    {"proxy_var", FieldKind::kText, "tor", "socks_proxy", "socks5://127.0.0.1:9050", &RunRequest::socks_proxy, nullptr},
    {"control_host_var", FieldKind::kText, "tor", "control_host", "127.0.0.1", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_control_host(v); }},
    {"control_port_var", FieldKind::kWhole, "tor", "control_port", "9051", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_control_port(read_whole_field(v)); }},
    {"password_var", FieldKind::kPassword, "tor", "password", "", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_control_password(v); }},
    {"width_var", FieldKind::kWhole, "browser", "viewport_width", "1440", &RunRequest::viewport_width, nullptr},
    {"min_height_var", FieldKind::kWhole, "browser", "min_height", "900", &RunRequest::min_height, nullptr},
    {"max_height_var", FieldKind::kWhole, "browser", "max_height", "20000", &RunRequest::max_height, nullptr},
    {"timeout_var", FieldKind::kWhole, "browser", "timeout_ms", "30000", &RunRequest::timeout_ms, nullptr},
    {"follow_links_var", FieldKind::kBoolean, "crawl", "follow_links", "0", &RunRequest::follow_links, nullptr},
    {"same_domain_var", FieldKind::kBoolean, "crawl", "same_domain_only", "1", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_same_domain_only(read_check_box(v)); }},
    {"max_depth_var", FieldKind::kWhole, "crawl", "max_depth", "1", &RunRequest::max_depth, nullptr},
    {"max_pages_var", FieldKind::kWhole, "crawl", "max_pages", "25", &RunRequest::max_pages, nullptr},
    {"downloads_var", FieldKind::kBoolean, "downloads", "enabled", "0", kNoRequest,
     [](LiveSettings& live, const std::string& v) { live.set_download_files(read_check_box(v)); }},
}};

constexpr std::array<const char*, 4> kFieldSections{"tor", "browser", "crawl", "downloads"};

// How a text or whole-number field shows a configuration value.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return dump_json(value);
  if (value.is_null()) return "";
  return value.dump();  // arrays and objects show as compact JSON
}

// How a checkbutton takes a configuration value: true/false, a whole number (0 is off), or a text
// Tcl reads as a boolean. Anything else fails with Tcl's boolean message.
std::string boolean_form(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump() == "0" ? "0" : "1";
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  return read_tcl_boolean(text) ? "1" : "0";
}

}  // namespace

std::span<const RunField> run_fields() { return kRunFields; }

const RunField* find_run_field(std::string_view name) {
  for (const RunField& field : kRunFields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

const RunField* find_run_field(std::string_view section, std::string_view key) {
  for (const RunField& field : kRunFields) {
    if (field.section != nullptr && section == field.section && key == field.key) return &field;
  }
  return nullptr;
}

void check_field_sections(const Json& doc, const std::string& where) {
  if (!doc.is_object()) throw std::runtime_error("the configuration " + where + " is not a JSON object");
  for (const char* section : kFieldSections) {
    if (!doc.contains(section)) {
      throw std::runtime_error("the configuration " + where + " has no \"" + section + "\" section");
    }
    if (!doc.at(section).is_object()) {
      throw std::runtime_error("the \"" + std::string(section) + "\" section of the configuration " + where +
                               " is not an object");
    }
  }
}

std::string field_text_from_config(const RunField& field, const Json& doc, const std::string& where) {
  const Json& section = doc.at(field.section);
  if (!section.contains(field.key)) return field.fallback;
  const Json& stored = section.at(field.key);
  if (field.kind != FieldKind::kBoolean) return text_form(stored);
  try {
    return boolean_form(stored);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(field.section) + "." + field.key + " in the configuration " + where + ": " +
                             e.what());
  }
}

Json field_config_value(const RunField& field, const std::string& text) {
  switch (field.kind) {
    case FieldKind::kText:
      return trim(text);
    case FieldKind::kPassword:
      return text;
    case FieldKind::kBoolean:
      return read_check_box(text);
    case FieldKind::kWhole:
      return read_tcl_whole_number(text);
  }
  return text;
}

void set_request_field(const RunField& field, const std::string& text, RunRequest& request) {
  const auto take = [&](auto member) {
    using Member = decltype(member);
    if constexpr (std::is_same_v<Member, std::string RunRequest::*>) {
      request.*member = text;
    } else if constexpr (std::is_same_v<Member, bool RunRequest::*>) {
      request.*member = read_check_box(text);
    } else if constexpr (std::is_same_v<Member, Setting<long long> RunRequest::*>) {
      request.*member = read_whole_field(text);
    }
  };
  std::visit(take, field.request);
}

void set_live_field(const RunField& field, const std::string& text, LiveSettings& live) {
  if (field.live != nullptr) field.live(live, text);
}

}  // namespace skimrook
