#pragma once
// The JSON run log and the HTML report of a run.

#include <filesystem>
#include <string>
#include <string_view>

#include "output_folder.h"
#include "run_record.h"

namespace skimrook {

// Creates the parent folders and writes `payload` in the JSON text style, replacing any file of
// that name. Throws on failure.
void save_json_log(const std::filesystem::path& log_path, const RunRecord& payload);

// The run's own way of saving its log, rewritten whole after each step: `payload` in the JSON text
// style goes into `logs` under a temporary name and then over `own.name`, which must still be the
// file `own` names (the name the run reserved, or the version it wrote before); anything else put
// in its place is left alone and the call fails. Returns the version written, held open, as the
// `own` of the next call. Throws on failure.
[[nodiscard]] Reservation save_json_log(const OutputFolder& logs, const Reservation& own, const RunRecord& payload);

// The whole HTML report document for `data`. Each page's image points at its screenshot relative
// to `report_dir`, the folder the report is saved in; when that is not given, at "../screenshots/"
// and the screenshot's file name. Each image loads lazily and decodes asynchronously, and carries
// the width and height its screenshot's PNG header states when the file reads as a PNG now.
[[nodiscard]] std::string build_html_report(const RunRecord& data, const std::filesystem::path& report_dir = {});

// Creates the parent folders and writes build_html_report(payload, its folder) as UTF-8,
// replacing any file of that name. Throws on failure.
void save_html_report(const std::filesystem::path& report_path, const RunRecord& payload);

// The run's own way of saving its report: build_html_report(payload, the folder) goes into
// `reports` under a temporary name and then to `name`, which must still be free: an earlier file
// is never replaced. Throws on failure, the taken name included.
void save_html_report(const OutputFolder& reports, std::string_view name, const RunRecord& payload);

}  // namespace skimrook
