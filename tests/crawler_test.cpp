// Link extraction and the breadth-first crawl against a local site.

#include "crawler.h"
#include "encoded_pages.h"
#include "test_fixtures.h"
#include "url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  const std::string html = "<a href=\"/\xF0\x9F\x98\x80\">a</a><a href=\"/\xEF\xBF\xBD\">b</a><a href=\"/z\">c</a>"
                           "<a href=\"/Z\">d</a><a href=\"/\xC3\xA9\">e</a><a href=\"/~\">f</a>"
                           "<a href=\"http://\xF0\x9F\x98\x80/\">g</a><a href=\"http://\xC3\xA9/\">h</a>"
                           "<a href=\"http://~/\">i</a><a href=\"http://\xEF\xBF\xBD/\">j</a>";
  EXPECT_EQ(extract_links("http://h/", html, false),
            (Links{"http://h/%C3%A9", "http://h/%EF%BF%BD", "http://h/%F0%9F%98%80", "http://h/Z", "http://h/z",
                   "http://h/~", "http://~/", "http://\xC3\xA9/", "http://\xEF\xBF\xBD/",
                   "http://\xF0\x9F\x98\x80/"}));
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
      {"script", R"(<script>document.write('<a href="/in-script">')</script><a href="/after-script">s</a>)",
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
      {"processing instruction, cut tag", R"(<!DOCTYPE html><?pi <a href="/in-pi"> ?><a href="/cut" )", {},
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
  EXPECT_EQ(r.crawl_log[0]["url"], start);
  EXPECT_TRUE(r.crawl_log[0]["final_url"].is_null());
  EXPECT_NE(r.crawl_log[0]["error"].get<std::string>().find("no scheme"), std::string::npos) << r.crawl_log[0];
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
  EXPECT_EQ(r.crawl_log[1]["url"], site_.url("/a-missing"));
  EXPECT_NE(r.crawl_log[1]["error"].get<std::string>().find("404"), std::string::npos);
  EXPECT_EQ(r.crawl_log[3]["url"], site_.url("/c-missing"));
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
  EXPECT_EQ(r.crawl_log[1]["content_type"], "application/pdf");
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
  EXPECT_EQ(r.crawl_log[1]["url"], site_.url("/home"));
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
  EXPECT_EQ(r.crawl_log[1]["final_url"], site_.url("/a"));
  EXPECT_EQ(r.crawl_log[2]["url"], site_.url("/a"));
  EXPECT_EQ(r.crawl_log[2]["depth"], 1);
  EXPECT_NE(r.crawl_log[2]["error"].get<std::string>().find("http://[broken/"), std::string::npos);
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
    EXPECT_EQ(r.crawl_log.back()["url"], site_.url(name));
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
  const std::string error = as_start.crawl_log[0].value("error", "");
  EXPECT_NE(error.find("crawl.max_body_bytes"), std::string::npos) << as_start.crawl_log[0];
  EXPECT_NE(error.find(std::to_string(1 << 20)), std::string::npos) << error;
  EXPECT_TRUE(as_start.pages.empty());

  const CrawlResult as_links = crawl_urls(site_.url("/"), *client_, true, 1, true, false, 10, limits);
  EXPECT_EQ(as_links.pages, (Pages{{site_.url("/"), 0}, {site_.url("/long.bin"), 1}}));
  ASSERT_EQ(as_links.crawl_log.size(), 3u);
  EXPECT_EQ(as_links.crawl_log[1].value("url", ""), site_.url("/long"));
  EXPECT_NE(as_links.crawl_log[1].value("error", "").find("crawl.max_body_bytes"), std::string::npos)
      << as_links.crawl_log[1];
  EXPECT_FALSE(as_links.crawl_log[2].contains("error")) << as_links.crawl_log[2];

  const CrawlResult no_follow = crawl_urls(site_.url("/long.bin"), *client_, true, 1, true, false, 10, limits);
  EXPECT_EQ(no_follow.pages, (Pages{{site_.url("/long.bin"), 0}}));
}

TEST_F(CrawlTest, CloseDuringTheCrawlFailsEveryRemainingUrl) {
  site_.html("/", anchors({"/p0", "/p1", "/p2", "/p3"}));
  for (int i = 0; i < 4; ++i) site_.html("/p" + std::to_string(i), "p");
  site_.on_request("/p1", [client = client_] { client->close(); });  // the copy outlives the fixture
  const CrawlResult r = crawl(site_.url("/"), true, 1, 50);
  EXPECT_EQ(r.pages, (Pages{{site_.url("/"), 0}, {site_.url("/p0"), 1}}));
  ASSERT_EQ(r.crawl_log.size(), 5u);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_NE(r.crawl_log[i]["error"].get<std::string>().find("closed"), std::string::npos) << r.crawl_log[i];
  }
  EXPECT_EQ(site_.hits("/p2") + site_.hits("/p3"), 0);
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
    ASSERT_EQ(r.crawl_log.size(), targets.size() + 1) << Json(r.crawl_log).dump(2);
    for (const CrawlEntry& entry : r.crawl_log) EXPECT_EQ(entry.value("error", Json()), Json()) << entry.dump();
    const std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& target : targets) EXPECT_TRUE(answered.contains(target)) << target;
  }
  EXPECT_TRUE(refused.empty()) << Json(std::vector<std::string>(refused.begin(), refused.end())).dump();
}

}  // namespace
}  // namespace skimrook
