#pragma once
// The per-page download step of a run: look at every link of a captured page, keep the ones that
// point to files worth saving, and stream them into the run's downloads folder.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crawler.h"
#include "download.h"
#include "http_client.h"
#include "run_record.h"

namespace skimrook {

// The name under which a link is saved inside the downloads folder: safe_filename of the last
// segment of the link's path (percent escapes kept, ";"-parameters of the last segment left out,
// empty and "." segments dropped, a trailing "/" ignored); a path without segments gives
// safe_filename(url_to_filename(link, "")). The result is one path component that is never
// empty, ".", ".." or anything with a "/", so it cannot leave the folder it is joined to.
[[nodiscard]] std::string download_file_name(std::string_view link);

// downloads.allowed_extensions of the configuration. Throws std::runtime_error when the key is
// missing or is not an array of texts.
[[nodiscard]] std::vector<std::string> allowed_extensions_of(const Json& cfg);

class OutputFolder;

// The bounds of the page step (see CrawlLimits and download_file); negative: no bound.
struct DownloadLimits {
  long long max_body_bytes = kDefaultMaxBodyBytes;         // the page's HTML, read again
  long long max_links_per_page = kDefaultMaxLinksPerPage;  // links looked at (one HEAD each)
  long long max_file_bytes = kDefaultMaxFileBytes;         // one download
  // Requests in flight at once (link metadata fetched ahead); 1 or less: one at a time.
  long long parallel_requests = kDefaultParallelRequests;
};

// Everything the page step needs from its run. All references outlive the call.
struct DownloadStepContext {
  HttpClient& client;  // the run's client (a stop may close it at any moment)
  const std::filesystem::path& downloads_dir;
  // Whether links must stay on the page's own site: asked once, for an HTML page, so that the
  // window's box counts as it is at that moment.
  std::function<bool()> same_domain_only;
  // The extensions worth saving, asked for each link so that a Save Config during the run takes
  // effect at once; it throws when the configuration holds none (see allowed_extensions_of).
  std::function<std::vector<std::string>()> allowed_extensions;
  RunRecord& payload;  // "files" and "errors" grow here
  // Takes one Live Log line: a notice, or "FILE ..." for each download attempt.
  std::function<void(std::string)> log;
  DownloadLimits limits = {};
  // The downloads folder as the run opened it; null: downloads_dir is opened for each download.
  const OutputFolder* folder = nullptr;
};

// The download step for one page whose final URL is page_url; runs on the worker thread. Never
// throws: a failed metadata fetch adds "Metadata fetch failed for <link>: <text>" to errors, a
// failed download a FileResult with status "error", and any other failure ends the step with
// "Download scrape failed on <page_url>: <text>". Does not look at the stop flag. The metadata of
// the links ahead is fetched side by side (limits.parallel_requests); the links are handled, and
// their records and log lines written, in link order.
void scrape_page_downloads(DownloadStepContext& ctx, std::string_view page_url);

}  // namespace skimrook
