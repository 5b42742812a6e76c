#pragma once
// The run's crawl: the HTTP client that the crawl and the downloads share, what the crawl is
// asked, and the crawl itself with what it leaves in the record.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "run_context.h"
#include "run_setup.h"

namespace skimrook {

// The pages to capture, in crawl order: each page's final URL and its depth.
using PageList = std::vector<std::pair<std::string, long long>>;

// The crawl found no page. The record's errors get only its text ("No pages were discovered from
// the starting URL."); the Live Log also gets `log_lines`, the start URL's own failure and a hint
// when the proxy refused, so that the user sees why.
struct NoPagesError : std::runtime_error {
  explicit NoPagesError(std::vector<std::string> reasons);
  std::vector<std::string> log_lines;
};

// The run's HTTP client for the crawl and the downloads, through the run's proxy, with its
// user agent, time-outs and bounds; published in ctx.active_client so that Stop can close it.
[[nodiscard]] std::shared_ptr<HttpClient> start_run_client(RunContext& ctx, const RunSetup& setup);

// What the crawl is asked: the window's fields, the live "Same domain only" box as it is when
// this is read, and the configuration's crawl.include_querystring_variants.
struct CrawlPlan {
  std::string start_url;  // trimmed
  bool follow_links = false;
  long long max_depth = 0;
  bool same_domain_only = true;
  bool query_variants = false;
  long long max_pages = 0;
};
[[nodiscard]] CrawlPlan read_crawl_plan(RunContext& ctx);

// Crawls breadth-first from the start URL, puts the crawl log and the crawl's notices into the
// record (each notice also into the Live Log), saves the record so far and announces how many
// pages were found. Throws NoPagesError when there is none.
[[nodiscard]] PageList crawl_site(RunContext& ctx, RunSetup& setup, HttpClient& client, const CrawlPlan& plan);

}  // namespace skimrook
