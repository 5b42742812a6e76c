#include "download_scrape.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>

#include "ascii.h"
#include "crawler.h"
#include "download.h"
#include "output_folder.h"
#include "url.h"
#include "utils.h"

namespace skimrook {

namespace {

// The last segment that is neither empty nor "."; nullopt when there is none.
std::optional<std::string_view> last_segment(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") last = segment;
    start = end + 1;
  }
  return last;
}

// Link metadata: HEAD first (any status counts as an answer; `head` is its ticket), then a GET
// when HEAD fails; the GET ends after the headers, since only they are used. nullopt, with the
// GET's failure recorded, when both fail.
std::optional<std::map<std::string, std::string>> fetch_metadata(DownloadStepContext& ctx, const std::string& link,
                                                                 HttpClient::Ticket head) {
  try {
    return ctx.client.finish(head).headers;
  } catch (const std::exception&) {
    // fall through to the GET
  }
  try {
    BodyPolicy headers_only;
    headers_only.wanted = [](const HttpResponse&) { return false; };
    return ctx.client.get_bounded(link, false, headers_only).headers;
  } catch (const std::exception& e) {
    ctx.payload.errors.push_back("Metadata fetch failed for " + link + ": " + e.what());
    return std::nullopt;
  }
}

// HEAD requests of a page's links, started ahead in link order: with the request of the link at
// hand, at most `parallel` are in flight. Those not taken are dropped at the end.
class HeadsAhead {
 public:
  HeadsAhead(HttpClient& client, const std::vector<std::string>& links, long long parallel)
      : client_(client), links_(links), parallel_(static_cast<std::size_t>(std::max(1LL, parallel))) {}
  ~HeadsAhead() {
    for (const HttpClient::Ticket ticket : tickets_) client_.drop(ticket);
  }
  HeadsAhead(const HeadsAhead&) = delete;
  HeadsAhead& operator=(const HeadsAhead&) = delete;

  // The ticket of the next link's HEAD; called once for each link.
  HttpClient::Ticket take() {
    while (started_ < links_.size() && started_ < taken_ + parallel_) {
      tickets_.push_back(client_.start_head(links_[started_++]));
    }
    ++taken_;
    const HttpClient::Ticket ticket = tickets_.front();
    tickets_.pop_front();
    return ticket;
  }

 private:
  HttpClient& client_;
  const std::vector<std::string>& links_;
  std::size_t parallel_;
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
  std::deque<HttpClient::Ticket> tickets_;
};

void scrape_links(DownloadStepContext& ctx, std::string_view page_url) {
  HttpResponse page = ctx.client.get_bounded(page_url, false, html_body_policy(ctx.limits.max_body_bytes));
  const std::string content_type = page.header("content-type").value_or("");
  if (ascii_lower(content_type).find("text/html") == std::string::npos) return;
  const bool same_domain_only = ctx.same_domain_only();
  std::vector<std::string> links = extract_page_links(page_url, page.body, content_type, same_domain_only);
  page.body = std::string();
  const long long max_links = ctx.limits.max_links_per_page;
  if (max_links >= 0 && static_cast<long long>(links.size()) > max_links) {
    const std::string notice = "Only the first " + std::to_string(max_links) + " of " + std::to_string(links.size()) +
                               " links of " + std::string(page_url) +
                               " were checked for downloads (the crawl.max_links_per_page limit).";
    ctx.payload.errors.push_back(notice);
    ctx.log(notice);
    links.resize(static_cast<std::size_t>(max_links));
  }

  HeadsAhead heads(ctx.client, links, ctx.limits.parallel_requests);
  for (const std::string& link : links) {
    const auto headers = fetch_metadata(ctx, link, heads.take());
    if (!headers) continue;
    const auto allowed = ctx.allowed_extensions();
    if (!looks_like_download(link, *headers, allowed)) continue;
    const std::string name = download_file_name(link);
    FileResult result = ctx.folder != nullptr
                            ? download_file(ctx.client, link, *ctx.folder, name, ctx.limits.max_file_bytes)
                            : download_file(ctx.client, link, ctx.downloads_dir / name, ctx.limits.max_file_bytes);
    const std::string_view status = status_text(result.status);
    ctx.payload.files.push_back(std::move(result));
    ctx.log("FILE " + ascii_upper(status) + ": " + link);
  }
}

}  // namespace

std::string download_file_name(std::string_view link) {
  // The path as written: no percent-decoding, and without the ";"-parameters of its last segment.
  const auto segment = last_segment(path_without_last_parameters(split_url_as_written(link).path));
  if (!segment) return safe_filename(url_to_filename(link, ""));
  return safe_filename(*segment);
}

std::vector<std::string> allowed_extensions_of(const Json& cfg) {
  if (!cfg.is_object() || !cfg.contains("downloads") || !cfg["downloads"].is_object() ||
      !cfg["downloads"].contains("allowed_extensions")) {
    throw std::runtime_error("configuration key downloads.allowed_extensions is missing");
  }
  const Json& list = cfg["downloads"]["allowed_extensions"];
  if (!list.is_array()) throw std::runtime_error("configuration key downloads.allowed_extensions is not a list");
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Json& entry : list) {
    if (!entry.is_string()) {
      throw std::runtime_error("configuration key downloads.allowed_extensions holds a value that is not text");
    }
    out.push_back(entry.get<std::string>());
  }
  return out;
}

void scrape_page_downloads(DownloadStepContext& ctx, std::string_view page_url) {
  try {
    scrape_links(ctx, page_url);
  } catch (const std::exception& e) {
    ctx.payload.errors.push_back("Download scrape failed on " + std::string(page_url) + ": " + e.what());
  }
}

}  // namespace skimrook
