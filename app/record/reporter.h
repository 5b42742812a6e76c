#pragma once
// The JSON run log and the HTML report of a run.

#include "run_record.h"

#include <filesystem>
#include <string>

namespace skimrook {

// Creates the parent folders and writes `payload` in the JSON text style. Throws on failure.
void save_json_log(const std::filesystem::path& log_path, const RunRecord& payload);

// The whole HTML report document for `data`; missing pages/files/errors count as empty. Each
// page's image points at its screenshot relative to `report_dir`, the folder the report is saved
// in; when that is not given, at "../screenshots/" and the screenshot's file name.
[[nodiscard]] std::string build_html_report(const RunRecord& data, const std::filesystem::path& report_dir = {});

// Creates the parent folders and writes build_html_report(payload, its folder) as UTF-8. Throws
// on failure.
void save_html_report(const std::filesystem::path& report_path, const RunRecord& payload);

}  // namespace skimrook
