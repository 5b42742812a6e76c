#include "browser_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace skimrook {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A text that spells a whole number: optional sign, decimal digits, '_' only between digits,
// blanks around. The file has always taken numbers written this way, so stored files may hold them.
std::optional<long long> parse_whole_text(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  long long value = 0;
  char previous = '0';
  for (char c : s) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
      value = value * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  return negative ? -value : value;
}

std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string setting_name(std::string_view key) { return "Browser setting " + std::string(key); }

// One reader per kind of setting, chosen by the member's type. Each leaves `out` as it is (its
// default) when the key is absent.

void read_setting(const Json& value, std::string_view, bool& out) { out = setting_truth(value); }

void read_setting(const Json& value, std::string_view key, Setting<long long>& out) {
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1 : 0;
    return;
  }
  // Unsigned integers too: one beyond the signed range wraps, as it always has.
  if (value.is_number_integer()) {
    out = value.get<long long>();
    return;
  }
  if (value.is_number_float()) {
    // A real is cut toward zero (5.7 reads as 5): stored files may rely on it.
    const double d = value.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<long long>(std::trunc(d));
      return;
    }
  } else if (value.is_string()) {
    if (auto n = parse_whole_text(value.get<std::string>())) {
      out = *n;
      return;
    }
  }
  out = Setting<long long>::unreadable(setting_name(key) + " is not a whole number: " + shown(value));
}

void read_setting(const Json& value, std::string_view key, Setting<double>& out) {
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1.0 : 0.0;
    return;
  }
  if (value.is_number()) {
    out = value.get<double>();
    return;
  }
  if (value.is_string()) {
    const std::string text(strip(value.get<std::string>()));
    if (!text.empty()) {
      errno = 0;
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size() && text.find_first_of("xXpP") == std::string::npos) {
        out = d;
        return;
      }
    }
  }
  out = Setting<double>::unreadable(setting_name(key) + " is not a number: " + shown(value));
}

void read_setting(const Json& value, std::string_view key, Setting<std::optional<std::string>>& out) {
  if (!setting_truth(value)) {
    out = std::optional<std::string>();
    return;
  }
  if (!value.is_string()) {
    out = Setting<std::optional<std::string>>::unreadable(setting_name(key) + " is not a text: " + value.dump());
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
  out = Setting<WaitUntil>::unreadable(setting_name(key) +
                                       " must be one of load, domcontentloaded, networkidle, commit; got " + text);
}

// The JSON value of a setting as read, for the child.
Json written(long long value) { return value; }
Json written(double value) { return value; }
Json written(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }
Json written(WaitUntil value) { return wait_until_name(value); }

// A setting that cannot be read, with the reason it had on the parent's side.
template <typename T>
void mark_unreadable(Setting<T>& setting, const std::string& reason) {
  setting = Setting<T>::unreadable(reason);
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
    } else if (setting.readable()) {
      settings[std::string(key)] = written(setting.get());
    } else {
      unreadable[std::string(key)] = setting.reason();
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
