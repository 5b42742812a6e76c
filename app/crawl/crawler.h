#pragma once
// Page discovery: link extraction and the breadth-first crawl. The crawl's URL keys
// (normalize_url) are in url.h.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.h"
#include "run_record.h"

namespace skimrook {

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
  // One line for each bound the crawl reached (links cut from a page, requests used up), in order.
  std::vector<std::string> notices;
};

// Defaults of the crawl's bounds: pages are hostile input, so a site must not be able to make the
// crawl hold more than this in memory or send an unbounded number of requests.
inline constexpr long long kDefaultMaxBodyBytes = 8LL << 20;
inline constexpr long long kDefaultMaxLinksPerPage = 5000;
inline constexpr long long kAttemptsPerPage = 20;  // max_attempts defaults to this times max_pages
// Requests in flight at once: most of a crawl's time is spent waiting for answers.
inline constexpr long long kDefaultParallelRequests = 6;

// Bounds of one crawl; a negative value means no bound.
struct CrawlLimits {
  long long max_body_bytes = kDefaultMaxBodyBytes;         // decoded HTML read and parsed per page
  long long max_links_per_page = kDefaultMaxLinksPerPage;  // links taken from one page, in sorted order
  long long max_attempts = -1;  // requests of the whole crawl; negative: kAttemptsPerPage x max_pages
  // Requests in flight at once; 1 or less: one at a time. It changes only the speed, never the result.
  long long parallel_requests = kDefaultParallelRequests;
};

// The body policy of a page whose links are wanted: HTML only, at most max_body_bytes.
[[nodiscard]] BodyPolicy html_body_policy(long long max_body_bytes);

// Breadth-first crawl from start_url. Throws only when the start URL itself cannot be parsed.
// A page whose links are not needed is read only up to its headers. An HTML page whose links are
// needed and whose body is longer than limits.max_body_bytes is a failed entry. When the links of
// a page are cut, or the requests are used up, a line goes into notices; the crawl then ends as
// it would with an empty queue.
// Up to limits.parallel_requests requests are in flight at once, sent ahead from the front of the
// queue, but only for entries that the crawl is sure to request. Each answer is read as soon as its
// request ends, so that the next request can go, and is taken in queue order: the result, and the
// requests sent, are those of the crawl one request at a time.
[[nodiscard]] CrawlResult crawl_urls(std::string_view start_url, HttpClient& client, bool follow_links,
                                     long long max_depth, bool same_domain_only, bool include_querystring_variants,
                                     long long max_pages, const CrawlLimits& limits = {});

}  // namespace skimrook
