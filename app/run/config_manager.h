#pragma once
// The one persistent settings file, .config.json beside the executable.

#include <filesystem>

#include "json_style.h"

namespace skimrook {

using Config = Json;

// Directory that holds the running executable, absolute, symbolic links resolved.
[[nodiscard]] std::filesystem::path app_dir();

// app_dir() / ".config.json".
[[nodiscard]] std::filesystem::path config_path();

// A fresh document with the built-in defaults: tor, browser, crawl, downloads, output.
[[nodiscard]] Config default_config();

// Loads config_path(); a missing file is created with the defaults. The document is returned
// exactly as parsed. Throws std::runtime_error naming the failure (unreadable, invalid JSON).
[[nodiscard]] Config load_config();
[[nodiscard]] Config load_config(const std::filesystem::path& path);

// Reads and parses `path` as it is; never creates it. Throws std::runtime_error naming the failure
// ("Cannot read configuration file <path>: <reason>", "Invalid configuration file <path>: ...").
[[nodiscard]] Config read_config_file(const std::filesystem::path& path);

// Replaces the file atomically (temporary file in the same folder, flushed, renamed) with mode 0600.
// Throws std::runtime_error on failure; the old file then stays as it was.
void save_config(const Config& cfg);
void save_config(const Config& cfg, const std::filesystem::path& path);

}  // namespace skimrook
