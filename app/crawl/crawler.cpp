#include "crawler.h"

#include <gumbo.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ascii.h"
#include "text_encoding.h"
#include "url.h"
#include "utf8.h"

namespace skimrook {

namespace {

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using GumboOutputPtr = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

// Most href values have nothing to trim; the shared trim only runs when an end could be space.
bool may_need_trim(std::string_view value) {
  if (value.empty()) return false;
  const auto is_plain = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  return !is_plain(static_cast<unsigned char>(value.front())) || !is_plain(static_cast<unsigned char>(value.back()));
}

bool is_http_scheme(std::optional<std::string_view> scheme) {
  if (!scheme || scheme->size() < 4 || scheme->size() > 5) return false;
  const std::string lower = ascii_lower(*scheme);
  return lower == "http" || lower == "https";
}

// The tree builder's scope checks walk the stack of open elements for many tags, so its cost
// grows with the square of the nesting depth: 100,000 nested blocks take minutes, a stall that
// Stop could not interrupt. Browsers stop nesting at a few hundred levels; a page whose markup
// nests deeper than this is read without building its tree (see flat_anchor_document).
constexpr std::size_t kMaxNesting = 2048;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold content, or whose next sibling closes them: they do not deepen the
// tree however many of them a page leaves open.
bool never_nests(std::string_view name) {
  return one_of(name, {"area",  "base",  "basefont", "bgsound",  "br",      "col",      "embed",  "frame", "hr",
                       "img",   "input", "keygen",   "link",     "meta",    "param",    "source", "track", "wbr",
                       "p",     "li",    "dt",       "dd",       "option",  "optgroup", "tr",     "td",    "th",
                       "thead", "tbody", "tfoot",    "colgroup", "caption", "rb",       "rt",     "rtc",   "rp"});
}

// Elements whose content is text up to their own end tag.
bool holds_raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Finds "</name" (ASCII case-insensitive) from `from`; npos when absent.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (html.size() - at - 2 < name.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = ascii_lower(html[at + 2 + k]) == name[k];
    if (same) return at;
  }
  return std::string_view::npos;
}

// One pass over the markup as the tokenizer sees it (comments, raw text, quoted attribute
// values), counting how deep the elements left open nest. When that exceeds kMaxNesting, returns
// a flat document holding only the page's anchor start tags, each closed at once; the parser reads
// it in linear time and decodes the href values exactly as it would have in the full tree.
std::optional<std::string> flat_anchor_document(std::string_view html) {
  std::size_t depth = 0;
  bool too_deep = false;
  std::string anchors;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = html.substr(pos);
    if (rest.starts_with("<!--")) {
      std::size_t end = pos + 4;
      if (html.substr(end).starts_with(">")) {
        pos = end + 1;
      } else if (html.substr(end).starts_with("->")) {
        pos = end + 2;
      } else {
        const std::size_t close = html.find("-->", end);
        pos = close == std::string_view::npos ? html.size() : close + 3;
      }
      continue;
    }
    const bool end_tag = rest.size() > 2 && rest[1] == '/' && is_ascii_alpha(rest[2]);
    if (rest.starts_with("<!") || rest.starts_with("<?") || (rest.starts_with("</") && !end_tag)) {
      const std::size_t close = html.find('>', pos + 1);  // doctype or bogus comment
      pos = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (!end_tag && !(rest.size() > 1 && is_ascii_alpha(rest[1]))) {
      ++pos;  // a '<' that opens no tag is text
      continue;
    }
    const std::size_t tag_start = pos;
    std::size_t i = pos + (end_tag ? 2 : 1);
    std::string name;
    while (i < html.size() && !is_ascii_whitespace(html[i]) && html[i] != '/' && html[i] != '>') {
      name.push_back(ascii_lower(html[i]));
      ++i;
    }
    // Attributes up to the closing '>', skipping quoted values.
    bool self_closing = false;
    bool after_equals = false;
    while (i < html.size() && html[i] != '>') {
      const char c = html[i];
      if ((c == '"' || c == '\'') && after_equals) {
        const std::size_t close = html.find(c, i + 1);
        i = close == std::string_view::npos ? html.size() : close + 1;
        after_equals = false;
        continue;
      }
      if (c == '=') {
        after_equals = true;
      } else if (!is_ascii_whitespace(c)) {
        after_equals = false;
      }
      self_closing = c == '/' && i + 1 < html.size() && html[i + 1] == '>';
      ++i;
    }
    if (i >= html.size()) break;  // a tag cut off by the end of the text is dropped, as the parser does
    pos = i + 1;
    if (end_tag) {
      if (!never_nests(name) && depth > 0) --depth;
      continue;
    }
    if (name == "a") {
      anchors.append(html.substr(tag_start, pos - tag_start));
      anchors.append("</a>");
    }
    if (name == "plaintext") break;  // everything after it is text
    if (holds_raw_text(name)) {
      const std::size_t close = find_end_tag(html, pos, name);
      pos = close == std::string_view::npos ? html.size() : close;
      continue;
    }
    if (!self_closing && !never_nests(name) && ++depth > kMaxNesting) too_deep = true;
  }
  if (!too_deep) return std::nullopt;
  return "<!DOCTYPE html><body>" + anchors;
}

}  // namespace

std::vector<std::string> extract_links(std::string_view base_url, std::string_view html, bool same_domain_only,
                                       std::string_view document_encoding) {
  const UrlParts base = split_url(base_url);
  const std::string base_domain = base.authority.value_or("");

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the parse errors are of no use here and cost time to record
  const std::optional<std::string> flat = flat_anchor_document(html);
  const std::string_view markup = flat ? std::string_view(*flat) : html;
  const GumboOutputPtr output(gumbo_parse_with_options(&options, markup.data(), markup.size()));
  if (!output) return {};

  std::vector<std::string> links;
  // An explicit stack: documents nest deeper than the thread's stack would allow recursion.
  std::vector<const GumboNode*> stack{output->document};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& element = node->v.element;
      children = &element.children;
      if (element.tag == GUMBO_TAG_A) {
        const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
        if (href != nullptr) {
          const std::string_view raw(href->value);
          std::string trimmed;
          if (may_need_trim(raw)) trimmed = trim(raw);
          ResolvedUrl link = resolve_url_without_fragment(base, may_need_trim(raw) ? std::string_view(trimmed) : raw);
          if (is_http_scheme(link.scheme()) && (!same_domain_only || link.authority().value_or("") == base_domain)) {
            links.push_back(percent_encode_link(std::move(link.text), document_encoding));
          }
        }
      }
    }
    if (children != nullptr) {
      for (unsigned int i = children->length; i > 0; --i) {
        stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
      }
    }
  }
  // Byte order of UTF-8 text is the order of its code points.
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  return links;
}

BodyPolicy html_body_policy(long long max_body_bytes) {
  BodyPolicy policy;
  policy.wanted = [](const HttpResponse& response) {
    return unicode_lower(response.header("content-type").value_or("")).find("text/html") != std::string::npos;
  };
  policy.max_bytes = max_body_bytes;
  policy.limit_name = "crawl.max_body_bytes";
  return policy;
}

std::vector<std::string> extract_page_links(std::string_view base_url, std::string_view body,
                                            std::string_view content_type, bool same_domain_only) {
  const DecodedHtml page = decode_html(body, content_type);
  return extract_links(base_url, page.text, same_domain_only, page.encoding);
}

namespace {

// Answers read ahead of their turn, at most this many for each request in flight: they let the
// requests go on while an answer before them is slow, and bound what the crawl holds meanwhile.
constexpr long long kAnswersAheadPerRequest = 4;

// An answer read as soon as its request ended, kept until the crawl reaches its URL: the response
// without its body, and the page's links when they are wanted (the first max_links_per_page of
// them, with their number before the cut). What finish or the link extraction threw is kept too,
// to be thrown again when the answer is taken, where it would have been thrown one at a time.
struct ReadAnswer {
  std::exception_ptr failure;
  HttpResponse response;
  bool has_links = false;  // the links were wanted and the answer is HTML
  std::vector<std::string> links;
  std::size_t link_count = 0;
  std::exception_ptr links_failure;
};

// A URL waiting in the crawl's queue, and what the crawl will do with it once it reaches the front.
struct QueuedUrl {
  enum class Plan { kUndecided, kRequest, kDuplicate, kUnparsable, kAttemptsUsedUp };
  QueuedUrl(std::string url_, long long depth_) : url(std::move(url_)), depth(depth_) {}
  std::string url;
  long long depth = 0;
  Plan plan = Plan::kUndecided;
  std::string key;                   // kRequest: the crawl key; kUnparsable: why there is none
  HttpClient::Ticket ticket = 0;     // kRequest: the request, until its answer is read
  std::optional<ReadAnswer> answer;  // kRequest: the answer once read
};

// Requests still in flight when the crawl ends early are dropped.
class InFlight {
 public:
  InFlight(HttpClient& client, std::deque<QueuedUrl>& queue) : client_(client), queue_(queue) {}
  ~InFlight() {
    for (const QueuedUrl& entry : queue_) {
      if (entry.plan == QueuedUrl::Plan::kRequest && !entry.answer) client_.drop(entry.ticket);
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  HttpClient& client_;
  std::deque<QueuedUrl>& queue_;
};

bool is_html(std::string_view content_type) {
  return unicode_lower(content_type).find("text/html") != std::string::npos;
}

// Takes the answer of an ended request: finish gives it at once. What it throws is kept.
ReadAnswer take_answer(HttpClient& client, HttpClient::Ticket ticket) {
  ReadAnswer answer;
  try {
    answer.response = client.finish(ticket);
  } catch (...) {
    answer.failure = std::current_exception();
  }
  return answer;
}

// Parses a taken answer's body for links, when they will be wanted, and then drops the body.
void find_links(ReadAnswer& answer, bool wants_links, bool same_domain_only, long long max_links_per_page) {
  if (answer.failure) return;
  HttpResponse& response = answer.response;
  const std::string content_type = response.header("content-type").value_or("");
  if (wants_links && is_html(content_type)) {
    answer.has_links = true;
    try {
      answer.links = extract_page_links(response.final_url, response.body, content_type, same_domain_only);
      answer.link_count = answer.links.size();
      if (max_links_per_page >= 0 && static_cast<long long>(answer.links.size()) > max_links_per_page) {
        answer.links.resize(static_cast<std::size_t>(max_links_per_page));
      }
    } catch (...) {
      answer.links_failure = std::current_exception();
    }
  }
  response.body = std::string();
}

}  // namespace

CrawlResult crawl_urls(std::string_view start_url, HttpClient& client, bool follow_links, long long max_depth,
                       bool same_domain_only, bool include_querystring_variants, long long max_pages,
                       const CrawlLimits& limits) {
  using Plan = QueuedUrl::Plan;
  CrawlResult result;
  std::deque<QueuedUrl> queue;
  queue.emplace_back(std::string(start_url), 0);
  const InFlight in_flight_guard(client, queue);
  // Keys of the URLs requested so far, in queue order: a link whose key is here is not queued.
  std::unordered_set<std::string> visited;
  const long long max_attempts =
      limits.max_attempts >= 0 ? limits.max_attempts : kAttemptsPerPage * std::max(0LL, max_pages);
  const long long parallel = std::max(1LL, limits.parallel_requests);
  const long long max_answers_ahead = kAnswersAheadPerRequest * parallel;
  // Every HTML answer is read whole (within the body limit), whether or not its links are wanted,
  // so a page whose body stalls or breaks off fails here as it would for the browser; anything
  // else is read only up to its headers, since nothing in its body is used.
  const BodyPolicy html_bodies = html_body_policy(limits.max_body_bytes);
  const auto wants_links = [&](long long depth) { return follow_links && depth < max_depth; };

  // The front of the queue is decided ahead of its turn: an entry is requested when its key is
  // not taken by a request before it and the requests are not used up. Only the page limit
  // depends on answers not yet taken; with no more requests decided and not taken than pages
  // still wanted, every request sent is one the crawl reaches, one at a time or not.
  // Up to `parallel` requests are on the wire; each answer is read as soon as its request ends,
  // which frees its place for the next request, and waits in the queue until its turn.
  std::size_t decided = 0;
  std::unordered_set<std::string> requested_keys;  // keys of the decided requests
  long long attempts = 0;                          // decided requests, counted in queue order
  long long on_the_wire = 0;                       // decided requests whose answer is not read yet
  long long read_ahead = 0;                        // answers read and not yet taken
  bool attempts_used_up = false;
  bool first = true;
  const auto send_ahead = [&] {
    const long long pages_wanted = max_pages - static_cast<long long>(result.pages.size());
    while (decided < queue.size() && !attempts_used_up && on_the_wire < parallel &&
           on_the_wire + read_ahead < pages_wanted && read_ahead < max_answers_ahead) {
      QueuedUrl& entry = queue[decided++];
      if (first) {
        entry.key = normalize_url(entry.url, include_querystring_variants);  // an unparsable start fails the crawl
        first = false;
      } else {
        try {
          entry.key = normalize_url(entry.url, include_querystring_variants);
        } catch (const std::exception& e) {
          entry.plan = Plan::kUnparsable;
          entry.key = e.what();
          continue;
        }
      }
      if (requested_keys.contains(entry.key)) {
        entry.plan = Plan::kDuplicate;
      } else if (attempts >= max_attempts) {
        entry.plan = Plan::kAttemptsUsedUp;
        attempts_used_up = true;
      } else {
        ++attempts;
        requested_keys.insert(entry.key);
        entry.ticket = client.start_get_bounded(entry.url, true, html_bodies);
        entry.plan = Plan::kRequest;
        ++on_the_wire;
      }
    }
  };
  // Waits until a request on the wire ends; sends the next requests in the places freed before
  // parsing the ended answers, so that they travel while the answers are parsed.
  std::vector<HttpClient::Ticket> tickets;
  std::vector<QueuedUrl*> ended;
  const auto wait_for_answers = [&] {
    tickets.clear();
    for (std::size_t i = 0; i < decided; ++i) {
      if (queue[i].plan == Plan::kRequest && !queue[i].answer) tickets.push_back(queue[i].ticket);
    }
    const std::vector<HttpClient::Ticket> done = client.ended(tickets, true);
    ended.clear();
    for (std::size_t i = 0; i < decided && ended.size() < done.size(); ++i) {
      QueuedUrl& entry = queue[i];
      if (entry.plan == Plan::kRequest && !entry.answer &&
          std::find(done.begin(), done.end(), entry.ticket) != done.end()) {
        ended.push_back(&entry);
      }
    }
    on_the_wire -= static_cast<long long>(ended.size());
    read_ahead += static_cast<long long>(ended.size());
    // The ended answers are taken before anything more is sent, so that a close that comes later
    // (Stop, or a server that ends the client when it sees the next request) still finds them
    // taken, as one request at a time would have; parsing them waits until the next requests are
    // on the wire. Entries stay in place: the deque keeps them where they are as the queue grows
    // at its back.
    for (QueuedUrl* entry : ended) entry->answer = take_answer(client, entry->ticket);
    send_ahead();
    for (QueuedUrl* entry : ended) {
      find_links(*entry->answer, wants_links(entry->depth), same_domain_only, limits.max_links_per_page);
    }
  };
  const auto front_ready = [&] {
    const QueuedUrl& front = queue.front();
    return front.plan != Plan::kUndecided && (front.plan != Plan::kRequest || front.answer.has_value());
  };

  // Answers are taken strictly in queue order, so pages, log entries and notices come out as they
  // would one request at a time.
  while (!queue.empty() && static_cast<long long>(result.pages.size()) < max_pages) {
    if (!front_ready()) {
      send_ahead();
      if (!front_ready()) {
        wait_for_answers();
        continue;
      }
    }
    QueuedUrl entry = std::move(queue.front());
    queue.pop_front();
    --decided;
    const std::string& url = entry.url;
    const long long depth = entry.depth;
    if (entry.plan == Plan::kUnparsable) {
      result.crawl_log.push_back(make_crawl_failed(url, depth, entry.key));
      continue;
    }
    if (entry.plan == Plan::kDuplicate) continue;
    // Counted in queue order, so that the crawl always ends at the same URL of the same site.
    if (entry.plan == Plan::kAttemptsUsedUp) {
      result.notices.push_back("Crawl ended after " + std::to_string(attempts) +
                               " requests (the crawl.max_attempts limit); " + url +
                               " and the URLs after it were not fetched.");
      break;
    }
    --read_ahead;
    visited.insert(entry.key);

    try {
      ReadAnswer& answer = *entry.answer;
      if (answer.failure) std::rethrow_exception(answer.failure);
      const HttpResponse& response = answer.response;
      const std::string content_type = response.header("content-type").value_or("");
      result.pages.emplace_back(response.final_url, depth);
      result.crawl_log.push_back(make_crawl_fetched(url, response.final_url, depth, response.status, content_type));
      if (answer.has_links) {
        if (answer.links_failure) std::rethrow_exception(answer.links_failure);
        if (answer.link_count > answer.links.size()) {
          result.notices.push_back("Only the first " + std::to_string(limits.max_links_per_page) + " of " +
                                   std::to_string(answer.link_count) + " links of " + response.final_url +
                                   " were followed (the crawl.max_links_per_page limit).");
        }
        for (std::string& link : answer.links) {
          if (!visited.contains(normalize_url(link, include_querystring_variants))) {
            queue.emplace_back(std::move(link), depth + 1);
          }
        }
      }
    } catch (const std::exception& e) {
      result.crawl_log.push_back(make_crawl_failed(url, depth, e.what()));
    }
  }
  return result;
}

}  // namespace skimrook
