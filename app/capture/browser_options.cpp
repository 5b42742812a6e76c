#include "browser_options.h"

#include <string_view>

#include "value_reading.h"

namespace skimrook {
namespace {

std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string setting_name(std::string_view key) { return "Browser setting " + std::string(key); }

// One reader per kind of setting, chosen by the member's type. Each leaves `out` as it is (its
// default) when the key is absent.

void read_setting(const Json& value, std::string_view, bool& out) { out = setting_truth(value); }

// The browser section's stored numbers keep the looser rule they have always been read by
// (loose_whole_number, loose_real_number): stored files may rely on it.
void read_setting(const Json& value, std::string_view key, Setting<long long>& out) {
  if (const auto whole = loose_whole_number(value)) {
    out = *whole;
    return;
  }
  out = Failure{setting_name(key) + " is not a whole number: " + shown(value)};
}

void read_setting(const Json& value, std::string_view key, Setting<double>& out) {
  if (const auto real = loose_real_number(value)) {
    out = *real;
    return;
  }
  out = Failure{setting_name(key) + " is not a number: " + shown(value)};
}

void read_setting(const Json& value, std::string_view key, Setting<std::optional<std::string>>& out) {
  if (!setting_truth(value)) {
    out = std::optional<std::string>();
    return;
  }
  if (!value.is_string()) {
    out = Failure{setting_name(key) + " is not a text: " + value.dump()};
    return;
  }
  out = std::optional<std::string>(value.get<std::string>());
}

constexpr WaitUntil kWaitUntils[] = {WaitUntil::networkidle, WaitUntil::load, WaitUntil::domcontentloaded,
                                     WaitUntil::commit};

void read_setting(const Json& value, std::string_view key, Setting<WaitUntil>& out) {
  const std::string text = shown(value);
  for (const WaitUntil known : kWaitUntils) {
    if (text == wait_until_name(known)) {
      out = known;
      return;
    }
  }
  out = Failure{setting_name(key) + " must be one of load, domcontentloaded, networkidle, commit; got " + text};
}

// The JSON value of a setting as read, for the child.
Json written(long long value) { return value; }
Json written(double value) { return value; }
Json written(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }
Json written(WaitUntil value) { return wait_until_name(value); }

// A setting that cannot be read, with the reason it had on the parent's side.
template <typename T>
void mark_unreadable(Setting<T>& setting, const std::string& reason) {
  setting = Failure{reason};
}
void mark_unreadable(bool&, const std::string&) {}

}  // namespace

const char* wait_until_name(WaitUntil wait_until) {
  switch (wait_until) {
    case WaitUntil::networkidle:
      return "networkidle";
    case WaitUntil::load:
      return "load";
    case WaitUntil::domcontentloaded:
      return "domcontentloaded";
    case WaitUntil::commit:
      return "commit";
  }
  return "networkidle";
}

BrowserOptions parse_browser_options(const Json& section) {
  BrowserOptions options;
  if (!section.is_object()) return options;
  BrowserOptions::each(options, [&](std::string_view key, auto& setting) {
    const auto it = section.find(key);
    if (it != section.end()) read_setting(*it, key, setting);
  });
  return options;
}

void to_json(Json& json, const BrowserOptions& options) {
  Json settings = Json::object();
  Json unreadable = Json::object();
  BrowserOptions::each(options, [&](std::string_view key, const auto& setting) {
    using Member = std::decay_t<decltype(setting)>;
    if constexpr (std::is_same_v<Member, bool>) {
      settings[std::string(key)] = setting;
    } else if (setting.ok()) {
      settings[std::string(key)] = written(setting.value());
    } else {
      unreadable[std::string(key)] = setting.error();
    }
  });
  json = Json::object();
  json["settings"] = std::move(settings);
  if (!unreadable.empty()) json["unreadable"] = std::move(unreadable);
}

void from_json(const Json& json, BrowserOptions& options) {
  // The settings were written as read, so reading them again gives the same values.
  options = parse_browser_options(json.is_object() ? json.value("settings", Json::object()) : Json::object());
  if (!json.is_object() || !json.contains("unreadable") || !json["unreadable"].is_object()) return;
  const Json& unreadable = json["unreadable"];
  BrowserOptions::each(options, [&](std::string_view key, auto& setting) {
    const auto it = unreadable.find(key);
    if (it != unreadable.end() && it->is_string()) mark_unreadable(setting, it->get<std::string>());
  });
}

}  // namespace skimrook
