// Link extraction and the breadth-first crawl against a local site.

#include "crawler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encoded_pages.h"
#include "record_printing.h"
#include "recording_proxy.h"
#include "test_fixtures.h"
#include "url.h"

namespace skimrook {
namespace {

using Links = std::vector<std::string>;

TEST(ExtractLinks, ResolvesDropsFragmentsAndSorts) {
  const std::string html = R"(<a href="../c.html#top">x</a><a href="c.html">y</a><a href="">z</a>)";
  EXPECT_EQ(extract_links("https://example.com/a/b.html", html),
            (Links{"https://example.com/a/b.html", "https://example.com/a/c.html", "https://example.com/c.html"}));
}

TEST(ExtractLinks, OnlyHttpSchemes) {
  const std::string html = R"html(<a href="mailto:a@example.com">m</a><a href="javascript:void(0)">j</a>
      <a href="ftp://example.com/f">f</a><a href="tel:123">t</a><a href="HTTP://example.com/up/../x">u</a>
      <a href="/kept">k</a>)html";
  EXPECT_EQ(extract_links("https://example.com/", html),
            (Links{"HTTP://example.com/up/../x", "https://example.com/kept"}));
}

TEST(ExtractLinks, SameDomainComparesExactAuthorityText) {
  const std::string html = R"(<a href="https://sub.example.com/">s</a><a href="https://example.com:443/">p</a>
      <a href="https://EXAMPLE.com/c">c</a><a href="https://user@example.com/u">u</a>
      <a href="http://example.com/h">h</a><a href="/ok">o</a>)";
  EXPECT_EQ(extract_links("https://example.com/", html, true),
            (Links{"http://example.com/h", "https://example.com/ok"}));
  EXPECT_EQ(extract_links("https://example.com/", html, false),
            (Links{"http://example.com/h", "https://EXAMPLE.com/c", "https://example.com/ok",
                   "https://example.com:443/", "https://sub.example.com/", "https://user@example.com/u"}));
}

TEST(ExtractLinks, EachLinkOnce) {
  const std::string html = R"(<a href="/x">1</a><a href="/x">2</a><a href="/x#frag">3</a><a href="x#">4</a>)";
  EXPECT_EQ(extract_links("http://h/", html), (Links{"http://h/x"}));
}

TEST(ExtractLinks, NothingToFind) {
  EXPECT_TRUE(extract_links("http://h/", "<p>No links at all</p>").empty());
  EXPECT_TRUE(extract_links("http://h/", std::string("%PDF-1.7\0\x01\x02\xff binary", 20)).empty());
  EXPECT_TRUE(extract_links("http://h/", "").empty());
  EXPECT_TRUE(extract_links("http://h/", "<a name=top>no href</a>").empty());
}

TEST(ExtractLinks, TrimsUnicodeWhiteSpaceAndDecodesReferences) {
  const std::string html =
      "<a href=\"&nbsp;/nbsp\">1</a><a href=\"\xC2\xA0/raw-nbsp\xC2\xA0\">2</a>"
      "<a href=\"\xE3\x80\x80/ideographic\n\">3</a><a href=\"/q?a=1&amp;b=2\">4</a>"
      "<a href=\" \t/spaces \">5</a>";
  EXPECT_EQ(extract_links("http://h/dir/", html), (Links{"http://h/ideographic", "http://h/nbsp", "http://h/q?a=1&b=2",
                                                         "http://h/raw-nbsp", "http://h/spaces"}));
}

// Paths come back percent-encoded as browsers request them; host names are left as written, so
// they still show the order of code points beyond ASCII.
TEST(ExtractLinks, SortedByCodePoints) {
  const std::string html =
      "<a href=\"/\xF0\x9F\x98\x80\">a</a><a href=\"/\xEF\xBF\xBD\">b</a><a href=\"/z\">c</a>"
      "<a href=\"/Z\">d</a><a href=\"/\xC3\xA9\">e</a><a href=\"/~\">f</a>"
      "<a href=\"http://\xF0\x9F\x98\x80/\">g</a><a href=\"http://\xC3\xA9/\">h</a>"
      "<a href=\"http://~/\">i</a><a href=\"http://\xEF\xBF\xBD/\">j</a>";
  EXPECT_EQ(extract_links("http://h/", html, false),
            (Links{"http://h/%C3%A9", "http://h/%EF%BF%BD", "http://h/%F0%9F%98%80", "http://h/Z", "http://h/z",
                   "http://h/~", "http://~/", "http://\xC3\xA9/", "http://\xEF\xBF\xBD/", "http://\xF0\x9F\x98\x80/"}));
}

TEST(ExtractLinks, BaseElementPlaysNoPart) {
  const std::string html = R"(<head><base href="http://other/sub/"></head><a href="x">x</a>)";
  EXPECT_EQ(extract_links("http://h/dir/page", html), (Links{"http://h/dir/x"}));
}

TEST(ExtractLinks, UnparsableHrefFailsWholePage) {
  const std::string html = R"(<a href="/fine">f</a><a href="http://[oops/x">bad</a>)";
  try {
    (void)extract_links("http://h/", html);
    ADD_FAILURE() << "no failure";
  } catch (const UrlError& e) {
    EXPECT_NE(std::string(e.what()).find("http://[oops/x"), std::string::npos) << e.what();
  }
  // Even a link of another scheme or domain counts: it cannot be read at all.
  EXPECT_THROW((void)extract_links("http://h/", R"(<a href="mailto://[x">m</a>)"), UrlError);
  EXPECT_THROW((void)extract_links("http://h/", "<a href=\"//exa\xEF\xBC\x8Fmple\">n</a>"), UrlError);
}

TEST(ExtractLinks, HostileMarkupNeverCrashes) {
  // The parser's cost grows faster than linearly with the depth of nested blocks; 5000 levels
  // is far beyond real pages and still quick.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  for (int i = 0; i < 100000; ++i) deep += "<span>";
  deep += R"(<a href="/deep">d</a>)";
  EXPECT_EQ(extract_links("http://h/", deep), (Links{"http://h/deep"}));

  std::string nested_anchors;
  for (int i = 0; i < 20000; ++i) nested_anchors += "<a href=\"/n" + std::to_string(i % 7) + "\"><span>";
  EXPECT_EQ(extract_links("http://h/", nested_anchors).size(), 7u);

  const std::string huge = "<a href=\"/" + std::string(2'000'000, 'x') + "\">h</a>";
  EXPECT_EQ(extract_links("http://h/", huge).front().size(), 2'000'000u + 9u);

  std::string controls = "<a href=\"/c";
  for (int c = 1; c < 32; ++c) controls.push_back(static_cast<char>(c));
  controls += "\">c</a><a href='\x01\x02 http://h/x'>x</a><<<>>><a href=<a href=\"/after\"></a></a>";
  EXPECT_NO_THROW((void)extract_links("http://h/", controls));
  EXPECT_NO_THROW((void)extract_links("http://h/", "<a href=\"\xFF\xFE/bad-utf8\">b</a><svg><a href=\"/svg\"/></svg>"));
}

// Markup whose links hide in comments, scripts, text-only elements, processing instructions and
// plain text, with the links Chromium finds in each (DOMParser, a[href]; fragments dropped, http(s)
// only). Pages nested deeper than browsers nest are read without their tree: wrapped in 3000 open
// elements, closed or not, each must still give exactly these links.
TEST(ExtractLinks, MarkupThatHidesLinksGivesThoseABrowserFinds) {
  struct Case {
    std::string name;
    std::string page;
    Links links;
    // When the page ends inside a tag, the end tags appended after it become part of that tag.
    std::optional<Links> links_with_end_tags = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"plain, upper case, quoted >",
       R"(<a href="/plain">p</a><A HREF='/upper?a=1&amp;b=2'>u</A><a title="x>y" href="/after-quoted-gt">q</a>)",
       {"http://h/after-quoted-gt", "http://h/plain", "http://h/upper?a=1&b=2"}},
      {"comments",
       R"(<!-- <a href="/in-comment"> --><a href=/unquoted>u</a><!--><a href="/after-empty-comment">e</a>)",
       {"http://h/after-empty-comment", "http://h/unquoted"}},
      {"script",
       R"(<script>document.write('<a href="/in-script">')</script><a href="/after-script">s</a>)",
       {"http://h/after-script"}},
      {"textarea and title",
       R"(<textarea><a href="/in-textarea"></textarea><title><a href="/in-title"></title><a href="/x">x</a>)",
       {"http://h/x"}},
      {"style, svg, character reference",
       R"(<style>a[href="<a href='/in-style'>"] {}</style><svg><a href="/svg"/></svg><a href="&#x2F;ref">r</a>)",
       {"http://h/ref", "http://h/svg"}},
      {"nested anchors, fragment, mailto",
       R"(<a href="/a"><a href="/nested">n</a></a><a>no href</a><a href="#frag">f</a><a href="mailto:x@h">m</a>)",
       {"http://h/a", "http://h/dir/", "http://h/nested"}},
      // "<?" opens a comment that the first ">" ends; a tag cut off by the end of input is dropped,
      // but end tags written after it only add attributes and close it.
      {"processing instruction, cut tag",
       R"(<!DOCTYPE html><?pi <a href="/in-pi"> ?><a href="/cut" )",
       {},
       Links{"http://h/cut"}},
      {"stray <, plaintext",
       R"(<p>1<p>2<li>3<li>4 < 5 <a href="/text-lt">t</a></ul><a href="/last">l</a><plaintext><a href="/in-plaintext">)",
       {"http://h/last", "http://h/text-lt"}},
  };
  std::string open;
  std::string close;
  for (int i = 0; i < 3000; ++i) {
    open += i % 2 ? "<div class=\"d\">" : "<section>";
    close += i % 2 ? "</div>" : "</section>";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_links("http://h/dir/", c.page, false), c.links) << "as it is";
    const Links& closed = c.links_with_end_tags ? *c.links_with_end_tags : c.links;
    EXPECT_EQ(extract_links("http://h/dir/", c.page + close, false), closed) << "with stray end tags";
    EXPECT_EQ(extract_links("http://h/dir/", open + c.page + close, false), closed) << "nested deep, closed";
    EXPECT_EQ(extract_links("http://h/dir/", open + c.page, false), c.links) << "nested deep, left open";
  }
}

// 200,000 nested blocks took the tree builder minutes; the page must be read at once.
TEST(ExtractLinks, HundredsOfThousandsOfNestedBlocksAreReadQuickly) {
  std::string deep;
  for (int i = 0; i < 200'000; ++i) deep += i % 5000 == 0 ? "<div><a href=\"/l" + std::to_string(i) + "\">" : "<div>";
  const Links links = extract_links("http://h/", deep);
  ASSERT_EQ(links.size(), 40u);
  EXPECT_EQ(links.front(), "http://h/l0");
}

// A site on the local server: pages by path, with a count of requests per path.
class Site {
 public:
  struct Page {
    std::string content_type;
    std::string body;
    int status = 200;
    std::string location;  // redirect target when not empty
  };

  Site() {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> hook;
      Page page;
      bool found = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++hits_[req.path];
        const auto it = pages_.find(req.path);
        if (it != pages_.end()) {
          page = it->second;
          found = true;
        }
        const auto h = hooks_.find(req.path);
        if (h != hooks_.end()) hook = h->second;
      }
      if (hook) hook();
      if (!found) {
        res.status = 404;
        return;
      }
      if (!page.location.empty()) {
        res.set_redirect(page.location);
        return;
      }
      res.status = page.status;
      res.set_content(page.body, page.content_type);
    });
    server_.start();
  }

  // The handler uses the members below; no request may still be served once they go.
  ~Site() { server_.stop(); }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  void html(const std::string& path, const std::string& body) {
    add(path, {"text/html; charset=utf-8", body, 200, ""});
  }
  void add(const std::string& path, Page page) {
    const std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = std::move(page);
  }
  void redirect(const std::string& path, const std::string& target) { add(path, {"", "", 302, target}); }
  void on_request(const std::string& path, std::function<void()> hook) {
    const std::lock_guard<std::mutex> lock(mutex_);
    hooks_[path] = std::move(hook);
  }
  int hits(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }
  int total_hits() {
    const std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (const auto& [path, n] : hits_) total += n;
    return total;
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }

 private:
  test::LocalServer server_;
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::function<void()>> hooks_;
};

std::string anchors(const std::vector<std::string>& hrefs) {
  std::string html = "<html><body>";
  for (const auto& h : hrefs) html += "<a href=\"" + h + "\">link</a>\n";
  return html + "</body></html>";
}

using Pages = std::vector<std::pair<std::string, long long>>;

class CrawlTest : public ::testing::Test {
 protected:
  CrawlResult crawl(const std::string& start, bool follow, long long depth, long long max_pages,
                    bool same_domain = true, bool with_query = false) {
    return crawl_urls(start, *client_, follow, depth, same_domain, with_query, max_pages);
  }

  Site site_;
  std::shared_ptr<HttpClient> client_ = build_http_client(std::nullopt, 5.0);
};

TEST_F(CrawlTest, FollowLinksOffFetchesOnlyTheStart) {
  site_.html("/", anchors({"/a", "/b"}));
  site_.html("/a", "a");
  const CrawlResult r = crawl(site_.url("/"), false, 5, 10);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}}));
  ASSERT_EQ(r.crawl_log.size(), 1u);
  EXPECT_EQ(r.crawl_log[0], make_crawl_fetched(site_.url("/"), site_.url("/"), 0, 200, "text/html; charset=utf-8"));
  EXPECT_EQ(site_.total_hits(), 1);
}

TEST_F(CrawlTest, DepthZeroFetchesOnlyTheStart) {
  site_.html("/", anchors({"/a", "/b"}));
  const CrawlResult r = crawl(site_.url("/"), true, 0, 10);
  EXPECT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(site_.total_hits(), 1);
}

TEST_F(CrawlTest, NoPageLimitMeansNoRequest) {
  site_.html("/", "x");
  for (long long limit : {0LL, -3LL}) {
    const CrawlResult r = crawl(site_.url("/"), true, 2, limit);
    EXPECT_TRUE(r.pages.empty());
    EXPECT_TRUE(r.crawl_log.empty());
  }
  EXPECT_EQ(site_.total_hits(), 0);
}

TEST_F(CrawlTest, StartWithoutSchemeIsOneFailedEntry) {
  const std::string start = "127.0.0.1:" + std::to_string(site_.port()) + "/";
  const CrawlResult r = crawl(start, true, 1, 5);
  EXPECT_TRUE(r.pages.empty());
  ASSERT_EQ(r.crawl_log.size(), 1u);
  EXPECT_EQ(r.crawl_log[0].url, start);
  EXPECT_FALSE(r.crawl_log[0].final_url.has_value());
  EXPECT_NE(r.crawl_log[0].error.value_or("").find("no scheme"), std::string::npos) << r.crawl_log[0];
  EXPECT_EQ(site_.total_hits(), 0);
}

TEST_F(CrawlTest, StartAnswering404IsOneFailedEntry) {
  const CrawlResult r = crawl(site_.url("/gone"), true, 1, 5);
  EXPECT_TRUE(r.pages.empty());
  ASSERT_EQ(r.crawl_log.size(), 1u);
  EXPECT_EQ(r.crawl_log[0],
            make_crawl_failed(site_.url("/gone"), 0, "HTTP 404 Not Found for url: " + site_.url("/gone")));
}

TEST_F(CrawlTest, UnparsableStartFailsTheCrawl) { EXPECT_THROW((void)crawl("http://[::1/", true, 1, 5), UrlError); }

TEST_F(CrawlTest, PageLinkingToItselfAndAnchorsIsFetchedOnce) {
  site_.html("/", anchors({"/", "#top", "/#section", "", "./", site_.url("/") + "#x"}));
  const CrawlResult r = crawl(site_.url("/"), true, 3, 10);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}}));
  EXPECT_EQ(site_.hits("/"), 1);
}

TEST_F(CrawlTest, PageLimitCountsAnswersAndStopsAtOnce) {
  std::vector<std::string> links;
  for (int i = 9; i >= 0; --i) links.push_back("/p" + std::to_string(i));
  site_.html("/", anchors(links));
  for (int i = 0; i < 10; ++i) site_.html("/p" + std::to_string(i), "page");
  const CrawlResult r = crawl(site_.url("/"), true, 1, 3);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}, {site_.url("/p0"), 1}, {site_.url("/p1"), 1}}));
  EXPECT_EQ(r.crawl_log.size(), 3u);
  EXPECT_EQ(site_.total_hits(), 3);
}

TEST_F(CrawlTest, FailedUrlsDoNotUseUpTheLimit) {
  site_.html("/", anchors({"/a-missing", "/b-ok", "/c-missing", "/d-ok", "/e-ok"}));
  site_.html("/b-ok", "b");
  site_.html("/d-ok", "d");
  site_.html("/e-ok", "e");
  const CrawlResult r = crawl(site_.url("/"), true, 1, 3);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}, {site_.url("/b-ok"), 1}, {site_.url("/d-ok"), 1}}));
  ASSERT_EQ(r.crawl_log.size(), 5u);
  EXPECT_EQ(r.crawl_log[1].url, site_.url("/a-missing"));
  EXPECT_NE(r.crawl_log[1].error.value_or("").find("404"), std::string::npos);
  EXPECT_EQ(r.crawl_log[3].url, site_.url("/c-missing"));
  EXPECT_EQ(site_.hits("/e-ok"), 0);
}

TEST_F(CrawlTest, BreadthFirstWithinTheDepthLimit) {
  site_.html("/", anchors({"/b", "/a"}));
  site_.html("/a", anchors({"/c", "/"}));
  site_.html("/b", anchors({"/a", "/d"}));
  site_.html("/c", anchors({"/e"}));
  site_.html("/d", "d");
  site_.html("/e", "e");
  const CrawlResult one = crawl(site_.url("/"), true, 1, 50);
  EXPECT_EQ(one.pages, (Pages{{site_.url("/"), 0}, {site_.url("/a"), 1}, {site_.url("/b"), 1}}));
  const CrawlResult two = crawl(site_.url("/"), true, 2, 50);
  EXPECT_EQ(two.pages, (Pages{{site_.url("/"), 0},
                              {site_.url("/a"), 1},
                              {site_.url("/b"), 1},
                              {site_.url("/c"), 2},
                              {site_.url("/d"), 2}}));
  EXPECT_EQ(site_.hits("/e"), 0);
}

TEST_F(CrawlTest, LinksOnlyFromHtmlButEveryAnswerIsAPage) {
  site_.html("/", anchors({"/doc.pdf", "/notes.txt"}));
  site_.add("/doc.pdf", {"application/pdf", "%PDF-1.4 <a href=\"/hidden\">x</a>", 200, ""});
  site_.add("/notes.txt", {"text/plain", "<a href=\"/hidden\">x</a>", 200, ""});
  site_.html("/hidden", "h");
  const CrawlResult r = crawl(site_.url("/"), true, 3, 50);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}, {site_.url("/doc.pdf"), 1}, {site_.url("/notes.txt"), 1}}));
  EXPECT_EQ(r.crawl_log[1].content_type, "application/pdf");
  EXPECT_EQ(site_.hits("/hidden"), 0);
}

TEST_F(CrawlTest, ContentTypeTestIgnoresCase) {
  site_.add("/", {"TEXT/HTML; Charset=UTF-8", anchors({"/a"}), 200, ""});
  site_.html("/a", "a");
  const CrawlResult r = crawl(site_.url("/"), true, 1, 50);
  EXPECT_EQ(r.pages.size(), 2u);
}

TEST_F(CrawlTest, RedirectTargetsAreListedNotMarked) {
  site_.redirect("/start", "/home");
  site_.html("/home", anchors({"/home", "/start"}));
  const CrawlResult r = crawl(site_.url("/start"), true, 1, 50);
  // /home was reached through /start, so only /start's key was visited: /home is fetched again.
  EXPECT_EQ(r.pages, (Pages{{site_.url("/home"), 0}, {site_.url("/home"), 1}}));
  EXPECT_EQ(r.crawl_log[0],
            make_crawl_fetched(site_.url("/start"), site_.url("/home"), 0, 200, "text/html; charset=utf-8"));
  EXPECT_EQ(r.crawl_log[1].url, site_.url("/home"));
}

TEST_F(CrawlTest, QueryVariants) {
  site_.html("/", anchors({"/q?x=1", "/q?x=2", "/q"}));
  site_.html("/q", "q");
  const CrawlResult plain = crawl(site_.url("/"), true, 1, 50, true, false);
  // Sorted links: /q, /q?x=1, /q?x=2; all three share the key /q.
  EXPECT_EQ(plain.pages, (Pages{{site_.url("/"), 0}, {site_.url("/q"), 1}}));
  const CrawlResult variants = crawl(site_.url("/"), true, 1, 50, true, true);
  EXPECT_EQ(variants.pages.size(), 4u);
  EXPECT_EQ(variants.pages[2].first, site_.url("/q?x=1"));
}

TEST_F(CrawlTest, SameDomainFollowsOnlyTheSameAuthority) {
  const std::string other = "http://localhost:" + std::to_string(site_.port()) + "/other";
  site_.html("/", anchors({other, "/own"}));
  site_.html("/own", "own");
  site_.html("/other", "other");
  EXPECT_EQ(crawl(site_.url("/"), true, 1, 50, true).pages.size(), 2u);
  EXPECT_EQ(crawl(site_.url("/"), true, 1, 50, false).pages.size(), 3u);
}

TEST_F(CrawlTest, UnparsableLinkKeepsThePageAndAddsAFailedEntry) {
  site_.html("/", anchors({"/a"}));
  site_.html("/a", anchors({"/b", "http://[broken/"}));
  site_.html("/b", "b");
  const CrawlResult r = crawl(site_.url("/"), true, 3, 50);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}, {site_.url("/a"), 1}}));
  ASSERT_EQ(r.crawl_log.size(), 3u);
  EXPECT_EQ(r.crawl_log[1].final_url, site_.url("/a"));
  EXPECT_EQ(r.crawl_log[2].url, site_.url("/a"));
  EXPECT_EQ(r.crawl_log[2].depth, 1);
  EXPECT_NE(r.crawl_log[2].error.value_or("").find("http://[broken/"), std::string::npos);
  EXPECT_EQ(site_.hits("/b"), 0);
}

// The request bound: counted in queue order, it ends the crawl with one notice naming the first
// URL left out, whatever the pages answer.
TEST_F(CrawlTest, AttemptLimitEndsTheCrawlInQueueOrder) {
  std::vector<std::string> links;
  char name[16];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "/m%03d", i);
    links.push_back(name);
  }
  site_.html("/", anchors(links));  // every link answers 404 and so never uses up max_pages
  struct Case {
    const char* name;
    CrawlLimits limits;
    int expected_requests;
  };
  CrawlLimits five;
  five.max_attempts = 5;
  const Case cases[] = {{"default: 20 x max_pages", CrawlLimits{}, 40}, {"set to 5", five, 5}};
  int before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CrawlResult r = crawl_urls(site_.url("/"), *client_, true, 1, true, false, 2, c.limits);
    EXPECT_EQ(site_.total_hits() - before, c.expected_requests);
    before = site_.total_hits();
    ASSERT_EQ(r.crawl_log.size(), static_cast<std::size_t>(c.expected_requests));
    std::snprintf(name, sizeof name, "/m%03d", c.expected_requests - 2);
    EXPECT_EQ(r.crawl_log.back().url, site_.url(name));
    ASSERT_EQ(r.notices.size(), 1u);
    std::snprintf(name, sizeof name, "/m%03d", c.expected_requests - 1);
    EXPECT_NE(r.notices[0].find("crawl.max_attempts"), std::string::npos) << r.notices[0];
    EXPECT_NE(r.notices[0].find(site_.url(name)), std::string::npos) << r.notices[0];
    EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}}));
  }
}

// The link bound takes the first links in sorted order and says so once for the page.
TEST_F(CrawlTest, LinkLimitKeepsTheFirstLinks) {
  std::vector<std::string> links;
  for (int i = 19; i >= 0; --i) links.push_back("/l" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  site_.html("/", anchors(links));
  for (const auto& l : links) site_.html(l, "page");
  CrawlLimits limits;
  limits.max_links_per_page = 5;
  const CrawlResult r = crawl_urls(site_.url("/"), *client_, true, 1, true, false, 100, limits);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0},
                            {site_.url("/l00"), 1},
                            {site_.url("/l01"), 1},
                            {site_.url("/l02"), 1},
                            {site_.url("/l03"), 1},
                            {site_.url("/l04"), 1}}));
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_NE(r.notices[0].find("crawl.max_links_per_page"), std::string::npos) << r.notices[0];
  EXPECT_NE(r.notices[0].find("of 20 links"), std::string::npos) << r.notices[0];
}

// Only a page whose links are wanted has its body read, and then only up to the body limit: a
// longer HTML page is a failed entry naming the limit; the same page where no links are wanted,
// and a long answer that is not HTML, are pages as before.
// Every HTML answer is read within the limit, at the depth limit too; other answers are not read.
TEST_F(CrawlTest, BodyLimitAppliesToEveryHtmlAnswer) {
  const std::string long_html = "<html><body>" + std::string(3 << 20, 'x') + "<a href=\"/after\">a</a></body></html>";
  site_.html("/long", long_html);
  site_.add("/long.bin", {"application/octet-stream", std::string(3 << 20, 'b'), 200, ""});
  site_.html("/", anchors({"/long", "/long.bin"}));
  site_.html("/after", "after");
  CrawlLimits limits;
  limits.max_body_bytes = 1 << 20;

  const CrawlResult as_start = crawl_urls(site_.url("/long"), *client_, true, 1, true, false, 10, limits);
  ASSERT_EQ(as_start.crawl_log.size(), 1u);
  const std::string error = as_start.crawl_log[0].error.value_or("");
  EXPECT_NE(error.find("crawl.max_body_bytes"), std::string::npos) << as_start.crawl_log[0];
  EXPECT_NE(error.find(std::to_string(1 << 20)), std::string::npos) << error;
  EXPECT_TRUE(as_start.pages.empty());

  const CrawlResult as_links = crawl_urls(site_.url("/"), *client_, true, 1, true, false, 10, limits);
  EXPECT_EQ(as_links.pages, (Pages{{site_.url("/"), 0}, {site_.url("/long.bin"), 1}}));
  ASSERT_EQ(as_links.crawl_log.size(), 3u);
  EXPECT_EQ(as_links.crawl_log[1].url, site_.url("/long"));
  EXPECT_NE(as_links.crawl_log[1].error.value_or("").find("crawl.max_body_bytes"), std::string::npos)
      << as_links.crawl_log[1];
  EXPECT_FALSE(as_links.crawl_log[2].error.has_value()) << as_links.crawl_log[2];

  const CrawlResult no_follow = crawl_urls(site_.url("/long.bin"), *client_, true, 1, true, false, 10, limits);
  EXPECT_EQ(no_follow.pages, (Pages{{site_.url("/long.bin"), 0}}));
}

CrawlLimits with_parallel(CrawlLimits limits, long long parallel_requests) {
  limits.parallel_requests = parallel_requests;
  return limits;
}

TEST_F(CrawlTest, CloseDuringTheCrawlFailsEveryRemainingUrl) {
  site_.html("/", anchors({"/p0", "/p1", "/p2", "/p3"}));
  for (int i = 0; i < 4; ++i) site_.html("/p" + std::to_string(i), "p");
  site_.on_request("/p1", [client = client_] { client->close(); });  // the copy outlives the fixture
  // One request at a time, so that the close lands between the answers of /p0 and /p2.
  const CrawlResult r = crawl_urls(site_.url("/"), *client_, true, 1, true, false, 50, with_parallel({}, 1));
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}, {site_.url("/p0"), 1}}));
  ASSERT_EQ(r.crawl_log.size(), 5u);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_NE(r.crawl_log[i].error.value_or("").find("closed"), std::string::npos) << r.crawl_log[i];
  }
  EXPECT_EQ(site_.hits("/p2") + site_.hits("/p3"), 0);
}

// With requests side by side, a close ends all of them at once: the crawl returns while the
// server still holds every answer, and each URL in flight is a failed entry.
TEST_F(CrawlTest, CloseEndsEveryRequestInFlight) {
  site_.html("/", anchors({"/p0", "/p1", "/p2", "/p3"}));
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> arrived{0};
  for (int i = 0; i < 4; ++i) {
    site_.html("/p" + std::to_string(i), "p");
    site_.on_request("/p" + std::to_string(i), [&arrived, released] {
      ++arrived;
      released.wait_for(std::chrono::seconds(30));
    });
  }
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } const release_at_end{release};
  auto crawl = std::async(std::launch::async, [&] {
    return crawl_urls(site_.url("/"), *client_, true, 1, true, false, 50, with_parallel({}, 6));
  });
  for (int i = 0; i < 3000 && arrived.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(arrived.load(), 4) << "the four requests were not in flight together";
  client_->close();
  ASSERT_EQ(crawl.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hang guard: close ended nothing";
  const CrawlResult r = crawl.get();
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}}));
  ASSERT_EQ(r.crawl_log.size(), 5u);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(r.crawl_log[i].url, site_.url("/p" + std::to_string(i - 1)));
    EXPECT_NE(r.crawl_log[i].error.value_or("").find("closed"), std::string::npos) << r.crawl_log[i];
  }
}

// Up to parallel_requests requests are in flight together, and never more: the level below the
// start page is twelve pages whose answers each wait until that many requests have met.
TEST_F(CrawlTest, KeepsUpToParallelRequestsInFlight) {
  std::vector<std::string> links;
  for (int i = 0; i < 12; ++i) links.push_back("/c" + std::to_string(i));
  site_.html("/", anchors(links));
  test::InFlightMeter meter;
  for (const std::string& link : links) {
    site_.html(link, "child");
    site_.on_request(link, [&meter] {
      meter.enter();
      meter.leave();
    });
  }
  for (const long long parallel : {3LL, 6LL}) {
    SCOPED_TRACE(parallel);
    meter.reset(static_cast<int>(parallel));
    const auto client = build_http_client(std::nullopt, 30.0, {}, 0.0, parallel);
    const CrawlResult r = crawl_urls(site_.url("/"), *client, true, 1, true, false, 50, with_parallel({}, parallel));
    client->close();
    EXPECT_EQ(r.pages.size(), 13u);
    EXPECT_EQ(meter.peak(), parallel);
  }
}

// While the answer at the front of the queue is slow, the requests after it go on and their
// answers wait for their turn: the first page below the start is held by the server until the
// requests the crawl may send ahead have all arrived, which only a crawl that keeps its requests
// going can do. The result is still the queue order, and the page limit still bounds what is sent.
TEST_F(CrawlTest, RequestsGoOnWhileTheFrontAnswerIsSlow) {
  std::vector<std::string> links = {"/a"};
  for (int i = 0; i < 12; ++i) links.push_back("/b" + std::to_string(i));
  site_.html("/", anchors(links));
  std::mutex mutex;
  std::condition_variable arrivals;
  int b_requests = 0;
  int b_requests_awaited = 0;
  int b_requests_while_held = 0;
  site_.html("/a", "a");
  site_.on_request("/a", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    // A hang guard: a crawl that waits for /a before sending more never gets there.
    arrivals.wait_for(lock, std::chrono::seconds(20), [&] { return b_requests >= b_requests_awaited; });
    b_requests_while_held = b_requests;
  });
  for (int i = 0; i < 12; ++i) {
    site_.html("/b" + std::to_string(i), "b");
    site_.on_request("/b" + std::to_string(i), [&] {
      const std::lock_guard<std::mutex> lock(mutex);
      ++b_requests;
      arrivals.notify_all();
    });
  }
  // Links in sorted order, as the crawl queues them.
  Pages in_queue_order = {{site_.url("/"), 0}, {site_.url("/a"), 1}};
  for (const char* b : {"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    in_queue_order.emplace_back(site_.url(std::string("/b") + b), 1);
  }
  struct Case {
    const char* name;
    long long max_pages;
    int b_requests_ahead;  // the requests after /a that are sure to be sent
  };
  const Case cases[] = {
      {"every link after the slow page", 50, 12},
      {"as many as the page limit leaves", 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      b_requests = 0;
      b_requests_awaited = c.b_requests_ahead;
      b_requests_while_held = 0;
    }
    const int hits_before = site_.total_hits();
    const auto client = build_http_client(std::nullopt, 30.0, {}, 0.0, 6);
    const CrawlResult r = crawl_urls(site_.url("/"), *client, true, 1, true, false, c.max_pages, with_parallel({}, 6));
    client->close();
    const Pages expected(in_queue_order.begin(),
                         in_queue_order.begin() + std::min<long long>(c.max_pages, in_queue_order.size()));
    EXPECT_EQ(r.pages, expected);
    EXPECT_EQ(site_.total_hits() - hits_before, static_cast<int>(expected.size())) << "requests beyond the pages";
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(b_requests_while_held, c.b_requests_ahead) << "requests after /a while the server held it";
  }
}

// Pages in legacy encodings lead the crawl to the pages they link to: each link is requested with
// its path in UTF-8 and its query in the page's encoding, as Chromium requests it (the same pages
// are checked against Chromium itself in the encoding tests). The server answers only those exact
// requests; ASCII characters that the client escapes before sending ("{", "\\") arrive escaped.
TEST(CrawlEncodings, LegacyPagesLeadToTheirLinkedPages) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"windows-1252",
       {"/latin/caf%C3%A9.html", "/men%C3%BC/cr%C3%A8me.html?q=cr%E8me&p=%80", "/latin/plain?q=%26%231046%3B%E9",
        "/%D0%96/x?z=%FF"}},
      {"windows-1251",
       {"/%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82/?w=%EF%F0%E8%E2%E5%F2",
        "/cyr/%D1%81%D1%82%D1%80%D0%B0%D0%BD%D0%B8%D1%86%D0%B0.html?q=%C6%E6&n=1"}},
      {"Shift_JIS",
       {"/%E6%97%A5%E6%9C%AC%E8%AA%9E.html", "/ja/%E6%A4%9C%E7%B4%A2?q=%93%FA%96%7B%8C%EA&k=%83%5C%95%5C",
        "/%E3%82%AB%E3%82%BF%E3%82%AB%E3%83%8A/?q=%B6%C0"}},
      {"gb18030", {"/%E4%B8%AD%E6%96%87/%E9%A1%B5%E9%9D%A2.html?q=%D6%D0%CE%C4", "/zh/s?q=%949%FC6&e=%A2%E3"}},
      {"EUC-KR", {"/%ED%95%9C%EA%B5%AD%EC%96%B4?q=%C7%D1%B1%B9%BE%EE", "/ko/%EA%B2%80%EC%83%89.html?q=%8Cc"}},
      {"GBK", {"/%E4%B8%AD?q=%D6%D0&e=%80"}},
      {"UTF-8", {"/utf8/caf%C3%A9.html?q=cr%C3%A8me", "/bad%EF%BF%BD?q=%E6%97%A5"}},
      {"UTF-16LE", {"/%C3%A9?q=%D0%96"}},
  };
  std::mutex mutex;
  std::set<std::string> answered;
  std::set<std::string> refused;
  std::set<std::string> wanted;
  for (const auto& [encoding, targets] : expected) wanted.insert(targets.begin(), targets.end());

  test::LocalServer server;
  for (const test::EncodedPage& page : test::encoded_pages()) {
    server.server().Get(page.path, [&page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page.body, page.content_type);
    });
  }
  server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (wanted.contains(req.target)) {
      answered.insert(req.target);
      res.set_content("found", "text/plain");
    } else {
      refused.insert(req.target);
      res.status = 404;
    }
  });
  server.start();
  const std::shared_ptr<HttpClient> client = build_http_client(std::nullopt, 10.0);

  for (const test::EncodedPage& page : test::encoded_pages()) {
    SCOPED_TRACE(page.encoding);
    const CrawlResult r = crawl_urls(server.url(page.path), *client, true, 1, true, true, 50);
    const std::vector<std::string>& targets = expected.at(page.encoding);
    ASSERT_EQ(r.crawl_log.size(), targets.size() + 1) << json_list(r.crawl_log).dump(2);
    for (const CrawlEntry& entry : r.crawl_log) EXPECT_EQ(entry.error, std::nullopt) << entry;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& target : targets) EXPECT_TRUE(answered.contains(target)) << target;
  }
  EXPECT_TRUE(refused.empty()) << Json(std::vector<std::string>(refused.begin(), refused.end())).dump();
}

// A site made from a seed: pages linking at random to each other (with query variants, fragments,
// relative and dot-segment forms, and links to nothing), redirects (to pages seen before or not,
// loops included), error statuses, HTML answers cut off mid-body, answers that are not HTML,
// pages longer than a small body limit and pages with a link that cannot be read. Each answer
// waits a few milliseconds, by page, so that answers side by side arrive out of queue order. The
// server counts every request it receives.
class GeneratedSite {
 public:
  enum class Kind { kHtml, kLarge, kBrokenLink, kRedirect, kMissing, kServerError, kCutOff, kPlain, kPdf };

  // The crawl's settings for this site, drawn from the same seed.
  struct Settings {
    bool follow_links = true;
    long long max_depth = 2;
    bool with_query = false;
    long long max_pages = 10;
    CrawlLimits limits;
  };

  explicit GeneratedSite(unsigned seed) : rng_(seed) {
    const int count = draw(25, 60);
    for (int i = 0; i < count; ++i) {
      Page page;
      const int roll = draw(0, 99);
      page.kind = i == 0      ? Kind::kHtml
                  : roll < 44 ? Kind::kHtml
                  : roll < 52 ? Kind::kLarge
                  : roll < 55 ? Kind::kBrokenLink
                  : roll < 69 ? Kind::kRedirect
                  : roll < 75 ? Kind::kMissing
                  : roll < 78 ? Kind::kServerError
                  : roll < 85 ? Kind::kCutOff
                  : roll < 93 ? Kind::kPlain
                              : Kind::kPdf;
      page.delay_ms = draw(0, 10);
      // One redirect in five leads back to itself: a loop that ends in a failure.
      page.target = "/p" + std::to_string(draw(0, 4) == 0 ? i : draw(0, count - 1)) + (draw(0, 3) == 0 ? "?v=1" : "");
      const int links = draw(0, 9);
      for (int k = 0; k < links; ++k) page.links.push_back(link_form(draw(0, count - 1)));
      pages_.push_back(std::move(page));
    }
    settings_.follow_links = draw(0, 9) != 0;
    settings_.max_depth = draw(1, 4);
    settings_.with_query = draw(0, 1) == 1;
    settings_.max_pages = draw(2, count);
    if (draw(0, 2) == 0) settings_.limits.max_attempts = draw(3, count);
    if (draw(0, 2) == 0) settings_.limits.max_links_per_page = draw(1, 6);
    if (draw(0, 1) == 0) settings_.limits.max_body_bytes = 4000;

    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.start();
  }
  ~GeneratedSite() { server_.stop(); }
  GeneratedSite(const GeneratedSite&) = delete;
  GeneratedSite& operator=(const GeneratedSite&) = delete;

  [[nodiscard]] const Settings& settings() const { return settings_; }
  [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }
  // Requests received since the last call, by method and target.
  std::map<std::string, int> take_requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  struct Page {
    Kind kind = Kind::kHtml;
    std::vector<std::string> links;  // "{origin}" stands for the site's own origin
    std::string target;              // of a redirect
    int delay_ms = 0;
  };

  int draw(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  std::string link_form(int page) {
    const std::string path = "/p" + std::to_string(page);
    switch (draw(0, 7)) {
      case 0:
        return path + "?v=" + std::to_string(draw(0, 2));
      case 1:
        return path.substr(1);  // relative to the root
      case 2:
        return path + "#part";
      case 3:
        return "{origin}" + path;
      case 4:
        return "/gone" + std::to_string(page);
      case 5:
        return "/p" + std::to_string(draw(0, 9)) + "/.." + path;
      default:
        return path;
    }
  }

  std::string html(const Page& page, const std::string& origin) const {
    std::string body = "<!DOCTYPE html><html><body>";
    for (std::string link : page.links) {
      if (link.starts_with("{origin}")) link = origin + link.substr(8);
      body += "<a href=\"" + link + "\">x</a>\n";
    }
    if (page.kind == Kind::kBrokenLink) body += "<a href=\"http://[broken/\">b</a>";
    if (page.kind == Kind::kLarge) body += "<p>" + std::string(6000, 'w') + "</p>";
    return body + "</body></html>";
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++requests_[req.method + " " + req.target];
    }
    std::size_t index = pages_.size();
    if (req.path.starts_with("/p") && req.path.size() > 2 &&
        req.path.find_first_not_of("0123456789", 2) == std::string::npos) {
      index = std::stoul(req.path.substr(2));
    }
    if (index >= pages_.size()) {
      res.status = 404;
      return;
    }
    const Page& page = pages_[index];
    std::this_thread::sleep_for(std::chrono::milliseconds(page.delay_ms));
    const std::string origin = server_.url("");
    switch (page.kind) {
      case Kind::kHtml:
      case Kind::kLarge:
      case Kind::kBrokenLink:
        res.set_content(html(page, origin), "text/html; charset=utf-8");
        return;
      case Kind::kRedirect:
        res.set_redirect(page.target);
        return;
      case Kind::kMissing:
        res.status = 404;
        return;
      case Kind::kServerError:
        res.status = 500;
        return;
      case Kind::kPlain:
        res.set_content(html(page, origin), "text/plain");
        return;
      case Kind::kPdf:
        res.set_content("%PDF-1.4 " + html(page, origin), "application/pdf");
        return;
      case Kind::kCutOff: {
        // Half of the announced body, then the connection is dropped.
        const std::string body = html(page, origin) + std::string(1000, ' ');
        res.set_content_provider(body.size(), "text/html", [body](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          sink.write(body.data(), body.size() / 2);
          return true;
        });
        return;
      }
    }
  }

  std::mt19937 rng_;
  std::vector<Page> pages_;
  Settings settings_;
  test::LocalServer server_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

// The crawl with requests side by side returns exactly what the crawl one request at a time
// returns (pages, depths, log entries and notices, all in order) and sends the same requests, on
// sites generated from a table of seeds. The table is checked to reach every feature of the
// generated sites somewhere.
TEST(CrawlSideBySide, SameResultAsOneAtATimeOnGeneratedSites) {
  const unsigned seeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  std::map<std::string, int> seen;  // features met in the results one request at a time
  const auto tally = [&seen](const CrawlResult& r, const GeneratedSite::Settings& settings) {
    std::set<std::string> pages_before;
    for (const CrawlEntry& e : r.crawl_log) {
      const std::string error = e.error.value_or("");
      if (!e.error.has_value()) {
        const std::string final_url = e.final_url.value_or("");
        if (final_url != e.url) ++seen["redirect"];
        if (final_url != e.url && pages_before.contains(final_url)) ++seen["redirect to a page seen before"];
        if (final_url.find("?v=") != std::string::npos) ++seen["query variant"];
        if (e.content_type.value_or("").find("html") == std::string::npos) ++seen["not HTML"];
        pages_before.insert(final_url);
      }
      if (error.find("HTTP 404") != std::string::npos) ++seen["404"];
      if (error.find("HTTP 500") != std::string::npos) ++seen["500"];
      if (error.find("redirects followed") != std::string::npos) ++seen["redirect loop"];
      if (error.find("crawl.max_body_bytes") != std::string::npos) ++seen["body limit"];
      if (error.find("[broken") != std::string::npos) ++seen["unreadable link"];
      if (error.find("transfer closed") != std::string::npos) ++seen["cut off"];
    }
    for (const std::string& notice : r.notices) {
      if (notice.find("crawl.max_links_per_page") != std::string::npos) ++seen["link limit"];
      if (notice.find("crawl.max_attempts") != std::string::npos) ++seen["attempt limit"];
    }
    if (static_cast<long long>(r.pages.size()) == settings.max_pages && r.pages.size() > 1 &&
        r.pages.back().second == r.pages[r.pages.size() - 2].second) {
      ++seen["page limit within a level"];
    }
  };

  for (const unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    GeneratedSite site(seed);
    const GeneratedSite::Settings& s = site.settings();
    std::optional<CrawlResult> one_at_a_time;
    std::map<std::string, int> requests_one_at_a_time;
    for (const long long parallel : {1LL, 3LL, 6LL}) {
      SCOPED_TRACE("parallel_requests " + std::to_string(parallel));
      const auto client = build_http_client(std::nullopt, 10.0, {}, 0.0, parallel);
      const CrawlResult r = crawl_urls(site.url("/p0"), *client, s.follow_links, s.max_depth, true, s.with_query,
                                       s.max_pages, with_parallel(s.limits, parallel));
      client->close();
      const std::map<std::string, int> requests = site.take_requests();
      if (!one_at_a_time) {
        one_at_a_time = r;
        requests_one_at_a_time = requests;
        tally(r, s);
        continue;
      }
      EXPECT_EQ(r.pages, one_at_a_time->pages);
      EXPECT_EQ(r.crawl_log, one_at_a_time->crawl_log);
      EXPECT_EQ(r.notices, one_at_a_time->notices);
      EXPECT_EQ(requests, requests_one_at_a_time) << "the requests sent differ";
    }
  }
  for (const char* feature :
       {"redirect", "redirect to a page seen before", "query variant", "not HTML", "404", "500", "redirect loop",
        "body limit", "unreadable link", "cut off", "link limit", "attempt limit", "page limit within a level"}) {
    EXPECT_GT(seen[feature], 0) << "no seed reaches: " << feature;
  }
}

// Through a SOCKS proxy every request of a crawl side by side goes to the proxy with the host
// name for the proxy to resolve (the name exists only in the proxy's table), and with stream
// isolation each request still offers a user name of its own.
TEST(CrawlSideBySide, ThroughASocksProxyEveryRequestIsResolvedThere) {
  test::LocalServer server;
  test::InFlightMeter meter;
  std::mutex mutex;
  std::set<std::string> peers;
  std::vector<std::string> links;
  for (int i = 0; i < 12; ++i) links.push_back("/c" + std::to_string(i));
  server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      peers.insert(req.remote_addr);
    }
    if (req.path == "/") {
      res.set_content(anchors(links), "text/html");
      return;
    }
    meter.enter();
    meter.leave();
    res.set_content("child", "text/html");
  });
  server.start();
  test::RecordingProxy proxy({.hosts = {{"site.skim.test", "127.0.0.1"}}});
  const std::string start = "http://site.skim.test:" + std::to_string(server.port()) + "/";

  for (const bool isolated : {false, true}) {
    SCOPED_TRACE(isolated ? "isolated streams" : "shared streams");
    meter.reset(6);
    proxy.clear();
    const auto client = build_http_client(proxy.url(), 30.0, {}, 0.0, 6);
    if (isolated) client->isolate_proxy_streams("crawl");
    const CrawlResult r = crawl_urls(start, *client, true, 1, true, false, 50, with_parallel({}, 6));
    client->close();
    ASSERT_EQ(r.pages.size(), 13u) << json_list(r.crawl_log).dump(2);
    EXPECT_EQ(meter.peak(), 6);
    EXPECT_EQ(proxy.hosts(), std::set<std::string>{"site.skim.test"});
    {
      const std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(peers, std::set<std::string>{"127.0.0.2"}) << "a request went around the proxy";
    }
    if (isolated) {
      const auto requests = proxy.requests();
      EXPECT_EQ(requests.size(), 13u);
      std::set<std::string> names;
      for (const auto& request : requests) {
        EXPECT_TRUE(request.username.starts_with("crawl-")) << request.username;
        names.insert(request.username);
      }
      EXPECT_EQ(names.size(), requests.size()) << "two requests shared a user name";
    }
  }
}

}  // namespace
}  // namespace skimrook
