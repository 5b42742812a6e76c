#pragma once
// The JSON run log and the HTML report of a run.

#include "run_record.h"

#include <filesystem>
#include <string>

namespace skimrook {

// Creates the parent folders and writes `payload` in the JSON text style. Throws on failure.
void save_json_log(const std::filesystem::path& log_path, const RunRecord& payload);

// The whole HTML report document for `data`; missing pages/files/errors count as empty.
[[nodiscard]] std::string build_html_report(const RunRecord& data);

// Creates the parent folders and writes build_html_report(payload) as UTF-8. Throws on failure.
void save_html_report(const std::filesystem::path& report_path, const RunRecord& payload);

}  // namespace skimrook
