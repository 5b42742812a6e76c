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

// Local time as "%Y-%m-%d_%H%M%S"; the run id.
[[nodiscard]] std::string now_stamp();

// A name safe for one path component: trimmed, "://" and "/" made "_", each run that
// SAFE_CHARS_RE matches made one "_", leading and trailing '.' and '_' removed; `fallback` when
// nothing is left. Never empty, no '/', no leading or trailing '.' or '_'.
[[nodiscard]] std::string safe_filename(std::string_view value, std::string_view fallback = "page");

// authority + "_" + path (or "root") [+ "_q_" + 10 hex of SHA-1(query)], made safe, then `suffix`.
[[nodiscard]] std::string url_to_filename(std::string_view url, std::string_view suffix = ".png");

// "-" for null; otherwise value with two decimals and B/KB/MB/GB/TB.
[[nodiscard]] std::string human_bytes(std::optional<double> num);

}  // namespace skimrook
