#include "crawl_stage.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "crawler.h"
#include "proxy_address.h"
#include "run_journal.h"
#include "run_saving.h"
#include "utf8.h"

namespace skimrook {

namespace {

constexpr const char* kNoPages = "No pages were discovered from the starting URL.";

// What the Live Log says after kNoPages: the start URL's failure text as the client gave it, and,
// when that failure was the proxy refusing the connection, where Tor was expected.
std::vector<std::string> no_pages_reasons(const CrawlResult& crawl, const std::optional<std::string>& proxy_server) {
  std::vector<std::string> lines;
  if (crawl.crawl_log.empty()) return lines;
  const CrawlEntry& first = crawl.crawl_log.front();
  if (!first.error) return lines;
  const std::string& error = *first.error;
  lines.push_back(error);
  if (!proxy_server || proxy_server->empty()) return lines;
  // With a proxy, curl's only own connection goes to the proxy, so this text names the proxy.
  if (const auto proxy = parse_proxy_address(*proxy_server)) {
    const std::string refused = "Failed to connect to " + proxy->host + " port " + std::to_string(proxy->port);
    if (error.find(refused) != std::string::npos) {
      lines.push_back("The proxy " + *proxy_server +
                      " refused the connection: Tor may not be running at that address.");
    }
  }
  return lines;
}

}  // namespace

NoPagesError::NoPagesError(std::vector<std::string> reasons)
    : std::runtime_error(kNoPages), log_lines(std::move(reasons)) {}

std::shared_ptr<HttpClient> start_run_client(RunContext& ctx, const RunSetup& setup) {
  const double timeout_s = std::max(5.0, static_cast<double>(setup.timeout_ms) / 1000.0);
  const double transfer_s = static_cast<double>(std::max(0LL, setup.limits.transfer_timeout_ms)) / 1000.0;
  std::shared_ptr<HttpClient> client = build_http_client(setup.proxy_server, timeout_s, setup.user_agent, transfer_s,
                                                         setup.limits.crawl.parallel_requests);
  ctx.active_client.put(client);
  return client;
}

CrawlPlan read_crawl_plan(RunContext& ctx) {
  CrawlPlan plan;
  plan.start_url = trim(ctx.request.start_url);
  plan.follow_links = ctx.request.follow_links;
  plan.max_depth = ctx.request.max_depth.value();
  plan.same_domain_only = ctx.live.same_domain_only();
  plan.max_pages = ctx.request.max_pages.value();
  plan.query_variants =
      ctx.cfg.with([](const Json& cfg) { return read_flag(cfg, "crawl", "include_querystring_variants"); });
  return plan;
}

PageList crawl_site(RunContext& ctx, RunSetup& setup, HttpClient& client, const CrawlPlan& plan) {
  CrawlResult crawl = crawl_urls(plan.start_url, client, plan.follow_links, plan.max_depth, plan.same_domain_only,
                                 plan.query_variants, plan.max_pages, setup.limits.crawl);
  setup.payload.crawl_log = crawl.crawl_log;
  setup.pages_found = static_cast<long long>(crawl.pages.size());
  for (const std::string& notice : crawl.notices) {
    setup.payload.errors.push_back(notice);
    ctx.log(notice);
  }
  if (crawl.pages.empty()) throw NoPagesError(no_pages_reasons(crawl, setup.proxy_server));
  journal_crawl(ctx, setup, crawl.pages);
  save_progress(ctx, setup, true);
  ctx.log("Discovered " + std::to_string(crawl.pages.size()) + " page(s) for capture.");
  return std::move(crawl.pages);
}

}  // namespace skimrook
