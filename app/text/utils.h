#pragma once
// Small pure helpers that name things on disk: run ids, safe file names, sizes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_style.h"

namespace skimrook {

// "One or more characters, none an ASCII letter, digit, '.', '_' or '-'".
inline constexpr std::string_view SAFE_CHARS_RE = "[^a-zA-Z0-9._-]+";

// Removes Unicode white space (U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text.
[[nodiscard]] std::string trim(std::string_view text);

// Local time as "%Y-%m-%d_%H%M%S"; the run id.
[[nodiscard]] std::string now_stamp();

// Local time of day as "%H:%M:%S", as the Live Log stamps its lines.
[[nodiscard]] std::string now_clock();

// Local time now as ISO 8601 with microseconds (left out when zero) and the UTC offset ("+00:00" for UTC).
[[nodiscard]] std::string now_iso_local();

// A name safe for one path component: trimmed, "://" and "/" made "_", each run that
// SAFE_CHARS_RE matches made one "_", leading and trailing '.' and '_' removed; `fallback` when
// nothing is left. Never empty, no '/', no leading or trailing '.' or '_'.
[[nodiscard]] std::string safe_filename(std::string_view value, std::string_view fallback = "page");

// authority + "_" + path (or "root") [+ "_q_" + 10 hex of SHA-1(query)], made safe, then `suffix`.
[[nodiscard]] std::string url_to_filename(std::string_view url, std::string_view suffix = ".png");

// "-" for null; otherwise value with two decimals and B/KB/MB/GB/TB.
[[nodiscard]] std::string human_bytes(std::optional<double> num);

}  // namespace skimrook
