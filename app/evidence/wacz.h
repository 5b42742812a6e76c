#pragma once
// Packaging a run's WARC files as a WACZ 1.1.1 file: a ZIP that anyone can check offline (every
// file's SHA-256 in datapackage.json, that file's own in datapackage-digest.json) and open in
// ReplayWeb.page.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output_folder.h"
#include "page_completeness.h"
#include "warc_reader.h"

namespace skimrook {

// One page of the run, for pages/pages.jsonl.
struct WaczPage {
  std::string url;
  std::string ts;  // when it was captured, RFC 3339 ("2026-12-18T00:35:12.123Z")
  std::string title;
  // The verdict on the page's completeness, when the capture gave one: its line in pages.jsonl
  // then also has "status" (the main document's HTTP status, when it had an answer), "complete"
  // and, for an incomplete page, "incomplete_reasons".
  std::optional<PageCompleteness> completeness = std::nullopt;
};

struct WaczInput {
  // The WARC files (.warc.gz, one record per gzip member), stored as archive/data.warc.gz, then
  // archive/data-2.warc.gz and so on. Each is indexed up to its last whole record.
  std::vector<std::filesystem::path> warcs;
  std::vector<WaczPage> pages;
  std::string title;
  std::string software;  // "Skimrook 1.0.0"
  std::string created;   // RFC 3339
};

// Writes the package into `folder` under `name`, or under the first free numbered_name of it
// (report.wacz -> report-2.wacz) when that is taken, and returns the name used. Nothing is ever
// replaced and no link is followed: the ZIP is written inside a private folder made afresh in
// `folder`, then moved to its name without replacing anything; the private folder goes on every
// way out. A WARC is read through one descriptor opened without following a link, and a WARC that
// changes while it is packed fails the package. Entries: archive/*.warc.gz stored as they are
// (already compressed), indexes/index.cdxj, pages/pages.jsonl, datapackage.json and
// datapackage-digest.json deflated. Throws std::runtime_error naming the file on failure, leaving
// no partial file.
std::string write_wacz(const OutputFolder& folder, std::string_view name, const WaczInput& input);

// Scans each WARC of the package at `path` (its entries archive/<name>.warc.gz, in the order they
// are stored), straight from the ZIP, handing `blocks` what it asks for; one WarcScan each. With
// `visit`, each whole record goes to it instead of into the scan (as visit_warc does), so that
// what the scan holds does not grow with the package. Throws std::runtime_error naming the file
// when it cannot be opened or read as a ZIP.
[[nodiscard]] std::vector<WarcScan> scan_wacz_warcs(const std::filesystem::path& path,
                                                    const WarcBlockSink* blocks = nullptr,
                                                    const WarcRecordVisitor* visit = nullptr);

// Copies the package's first WARC (archive/data.warc.gz) byte for byte to `dest_fd`: the run's
// WARC as it was when the package was written. Throws std::runtime_error naming the file when it
// cannot be read or holds no WARC, or the copy cannot be written.
void copy_wacz_warc(const std::filesystem::path& path, int dest_fd);

}  // namespace skimrook
