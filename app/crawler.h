#pragma once
// Page discovery: URL keys, link extraction, the breadth-first crawl and the download functions.

#include "http_client.h"
#include "run_record.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skimrook {

// The crawl's key for a URL: fragment removed, scheme lower-cased, query kept only on request.
// Throws UrlError (a std::runtime_error) with the parser's message for an unparsable authority.
[[nodiscard]] std::string normalize_url(std::string_view url, bool include_querystring_variants = false);

// Links of `html` (UTF-8 text) resolved against base_url, http(s) only, fragment removed,
// optionally the same authority only; sorted by code points, each once. Non-ASCII characters of
// each link are percent-encoded as a browser requests them from a document in
// `document_encoding` (see percent_encode_link). Throws with the parser's message when any href
// cannot be parsed.
[[nodiscard]] std::vector<std::string> extract_links(std::string_view base_url, std::string_view html,
                                                     bool same_domain_only = true,
                                                     std::string_view document_encoding = "UTF-8");

// Links of an HTML response: `body` decoded to text in the encoding a browser would pick for it
// (byte-order mark, the charset of `content_type`, a <meta> declaration, else a guess), then
// extract_links in that encoding.
[[nodiscard]] std::vector<std::string> extract_page_links(std::string_view base_url, std::string_view body,
                                                          std::string_view content_type, bool same_domain_only);

struct CrawlResult {
  std::vector<std::pair<std::string, long long>> pages;  // (final URL, depth)
  std::vector<CrawlEntry> crawl_log;
};

// Breadth-first crawl from start_url. Throws only when the start URL itself cannot be parsed.
[[nodiscard]] CrawlResult crawl_urls(std::string_view start_url, HttpClient& client, bool follow_links,
                                     long long max_depth, bool same_domain_only,
                                     bool include_querystring_variants, long long max_pages);

// headers: lower-cased names to values.
[[nodiscard]] bool looks_like_download(std::string_view url, const std::map<std::string, std::string>& headers,
                                       const std::vector<std::string>& allowed_extensions);

// Streams url to target_path; never throws; the FileResult says what happened.
[[nodiscard]] FileResult download_file(HttpClient& client, std::string_view url,
                                       const std::filesystem::path& target_path);

}  // namespace skimrook
