#pragma once
// One file's download: whether a link looks like a file worth saving, and streaming it into a
// folder without ever replacing what is there. Used by the per-page download step
// (download_scrape.h).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"
#include "run_record.h"

namespace skimrook {

// Whether a link is a file worth saving: its URL ends with one of `allowed_extensions`, or its
// response headers (lower-cased names to values) mark an attachment or give a content type worth
// keeping (PDF, ZIP, JSON, plain text, images, Word documents). Case is ignored throughout.
[[nodiscard]] bool looks_like_download(std::string_view url, const std::map<std::string, std::string>& headers,
                                       const std::vector<std::string>& allowed_extensions);

inline constexpr long long kDefaultMaxFileBytes = 2LL << 30;

// Streams url into a temporary file beside target_path and moves it into place only when it is
// complete, under target_path's name or, when that is taken, the first free name with a counter
// before the extension (report-2.pdf); an existing file is never replaced and no link is followed.
// A body longer than max_file_bytes (negative: no bound), by its Content-Length or while it
// arrives, fails the download. A failed download leaves nothing behind. Never throws; the
// FileResult says what happened and saved_to holds the name actually used.
[[nodiscard]] FileResult download_file(HttpClient& client, std::string_view url,
                                       const std::filesystem::path& target_path,
                                       long long max_file_bytes = kDefaultMaxFileBytes);

class OutputFolder;
// download_file into a folder that the run opened once; `name` is the intended file name.
[[nodiscard]] FileResult download_file(HttpClient& client, std::string_view url, const OutputFolder& folder,
                                       std::string_view name, long long max_file_bytes = kDefaultMaxFileBytes);

}  // namespace skimrook
