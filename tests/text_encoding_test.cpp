// Reading pages in legacy encodings as browsers do, with Chromium itself as the judge of links.

#include "text_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_process.h"
#include "capture_test_support.h"
#include "crawler.h"
#include "encoded_pages.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

using test::PrivateTmpRoot;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Being at namespace scope, this object is constructed before main runs the tests and destroyed
// after the last one, so it outlives the Chromium started further down.
PrivateTmpRoot tmp_root;

TEST(EncodingLabels, MapAsBrowsersDo) {
  // Labels match without regard to case and with outer whitespace trimmed, so " UTF8\t" is UTF-8,
  // but text left after the label, as in "utf-8 x", makes it unknown. Several labels name a wider
  // encoding than they say: latin1, ISO-8859-1 and us-ascii all give windows-1252. An unknown or
  // empty label gives nullopt rather than a default.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"utf-8", "UTF-8"},
      {" UTF8\t", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"cp1251", "windows-1251"},
      {"Shift-JIS", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"GB18030", "gb18030"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"big5-hkscs", "Big5"},
      {"koi8-ru", "KOI8-U"},
      {"iso-2022-kr", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"tis-620", "windows-874"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"utf-7", std::nullopt},
      {"latin-1", std::nullopt},
      {"", std::nullopt},
      {"utf-8 x", std::nullopt},
  };
  for (const auto& [label, expected] : cases) {
    const auto found = encoding_for_label(label);
    // The name found is copied into a std::string so that both sides have the same optional type;
    // nullopt then compares equal to nullopt.
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, expected) << "'" << label << "'";
  }
}

TEST(EncodingSniffing, MetaPrescanFollowsTheParser) {
  // Longer than the 1024 bytes that the HTML standard's prescan looks at. In the case using it the
  // meta tag starts at byte 5 + 1100 + 4 = 1109, so it must go unseen.
  const std::string filler(1100, 'x');
  // A meta tag that could be read as ASCII can't be in UTF-16, so utf-16le becomes UTF-8 here, and
  // x-user-defined becomes windows-1252. Tags inside comments or attribute values don't count, the
  // name "meta" must be followed by a space or slash, and an attribute cut off by the end of input
  // gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<meta charset=koi8-r>", "KOI8-R"},
      {"<META CHARSET='Windows-1251'>", "windows-1251"},
      {"<meta charset=\"utf-16le\">", "UTF-8"},
      {"<meta charset=x-user-defined>", "windows-1252"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">", "Shift_JIS"},
      {"<meta content='text/html;charset = \"euc-kr\"' http-equiv=content-type>", "EUC-KR"},
      // A content attribute counts only with the http-equiv pragma.
      {"<meta content=\"text/html; charset=koi8-r\">", std::nullopt},
      // An unknown charset ends the tag's say; a later content attribute is not read.
      {"<meta charset=bogus content=\"charset=koi8-r\" http-equiv=content-type>", std::nullopt},
      {"<meta charset=bogus><meta charset=gbk>", "GBK"},
      {"<!-- <meta charset=koi8-r> --><meta charset=cp1251>", "windows-1251"},
      {"<div title=\"<meta charset=koi8-r>\"></div><meta charset=iso-8859-2>", "ISO-8859-2"},
      {"<metacharset=koi8-r>", std::nullopt},
      {"<meta/charset=koi8-r>", "KOI8-R"},
      {"<!doctype html><?pi x><meta charset=euc-jp>", "EUC-JP"},
      {"<!-- " + filler + " --><meta charset=koi8-r>", std::nullopt},
      {"<meta charset=\"koi8-r", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    const auto found = prescan_meta_encoding(body);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, expected) << body.substr(0, 80);
  }
}

TEST(EncodingSniffing, ByteOrderMarkThenHeaderThenMetaThenGuess) {
  const std::string meta = "<meta charset=windows-1251>";
  // A Russian sentence in windows-1251, long enough for the detector.
  std::string cyrillic;
  for (int i = 0; i < 20; ++i) {
    cyrillic +=
        "\xDD\xF2\xEE \xEF\xF0\xE8\xEC\xE5\xF0 \xF2\xE5\xEA\xF1\xF2\xE0 \xED\xE0 \xF0\xF3\xF1\xF1\xEA\xEE\xEC "
        "\xFF\xE7\xFB\xEA\xE5, \xEA\xEE\xF2\xEE\xF0\xFB\xE9 \xED\xE8\xEA\xF2\xEE \xED\xE5 \xEE\xE1\xFA\xFF"
        "\xE2\xE8\xEB. ";
  }
  struct Case {
    std::string body;
    std::string content_type;
    std::string expected;
  };
  // Each source is asked only when the ones before it gave no usable answer. The first body has a
  // UTF-8 mark, a koi8-r header and a windows-1251 meta tag, and the mark wins. An unknown or
  // empty header charset falls through to the meta tag. Unlike in a meta tag, utf-16 in the header
  // is taken at its word. Pure ASCII or empty input ends at windows-1252.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + meta, "text/html; charset=koi8-r", "UTF-8"},
      {"\xFE\xFF", "text/html; charset=koi8-r", "UTF-16BE"},
      {"\xFF\xFE", "", "UTF-16LE"},
      {meta, "text/html; charset=koi8-r", "KOI8-R"},
      {meta, "text/html; charset=\"ISO-8859-1\"", "windows-1252"},
      {meta, "text/html;charset=UTF-8;format=x", "UTF-8"},
      {meta, "text/html; charset=utf-16", "UTF-16LE"},
      {meta, "text/html; charset=unknown-thing", "windows-1251"},
      {meta, "text/html; charset=", "windows-1251"},
      {meta, "text/html", "windows-1251"},
      {"<p>" + cyrillic, "text/html", "windows-1251"},
      {"<p>plain ASCII text", "text/html", "windows-1252"},
      {"", "", "windows-1252"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_html_encoding(c.body, c.content_type), c.expected)
        << c.content_type << " | " << c.body.substr(0, 40);
  }
}

TEST(EncodingDecoding, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string expected;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\x94" and
  // "9" must stay apart to mean bytes 94 39. The s suffix keeps the zero bytes of UTF-16, where a
  // plain literal would end at the first one. In the UTF-16LE case the mark is dropped, the lone
  // surrogate D800 becomes U+FFFD without swallowing the b after it, and the odd last byte becomes
  // another U+FFFD.
  const std::vector<Case> cases = {
      {"windows-1252", "caf\xE9 \x80 \x81\x9D", "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81\xC2\x9D"},
      {"windows-1251", "\xEF\xF0\xE8", "\xD0\xBF\xD1\x80\xD0\xB8"},
      {"Shift_JIS", "\x93\xFA\x96{ \x83\\ \x81 x \x82",
       "\xE6\x97\xA5\xE6\x9C\xAC \xE3\x82\xBD \xEF\xBF\xBD x \xEF\xBF\xBD"},
      {"gb18030",
       "\xD6\xD0\x94"
       "9\xFC"
       "6\xFF",
       "\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"GBK", "\xD6\xD0\x80", "\xE4\xB8\xAD\xE2\x82\xAC"},
      {"EUC-KR",
       "\xC7\xD1\x8C"
       "c",
       "\xED\x95\x9C\xEB\x98\xA0"},
      // A truncated sequence is one U+FFFD; each byte of an impossible one gets its own.
      {"UTF-8",
       "\xEF\xBB\xBF"
       "a\xE2\x82"
       "b\xF0\x9F\x98\x80\xC0\xAF\xED\xA0\x80",
       "a\xEF\xBF\xBD"
       "b\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-16LE",
       "\xFF\xFE"
       "a\x00\x00\xD8"
       "b\x00"
       "c"s,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"UTF-16BE",
       "\x00"
       "a\x04\x16"s,
       "a\xD0\x96"},
      {"replacement", "<a href=x>", "\xEF\xBF\xBD"},
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"ISO-2022-JP", "\x1B$B$3$s\x1B(Bx", "\xE3\x81\x93\xE3\x82\x93x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_to_utf8(c.bytes, c.encoding), c.expected) << c.encoding;
  }
}

TEST(EncodingLinks, NonAsciiIsPercentEncodedAsBrowsersRequestIt) {
  struct Case {
    const char* url;
    const char* encoding;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"http://h/plain?q=1#f", "windows-1251", "http://h/plain?q=1#f"},
      {"http://h/caf\xC3\xA9.html", "windows-1252", "http://h/caf%C3%A9.html"},
      {"http://h/caf\xC3\xA9?q=cr\xC3\xA8me", "UTF-8", "http://h/caf%C3%A9?q=cr%C3%A8me"},
      {"http://h/caf\xC3\xA9?q=cr\xC3\xA8me", "windows-1252", "http://h/caf%C3%A9?q=cr%E8me"},
      {"http://h/?q=\xD0\x96", "windows-1252", "http://h/?q=%26%231046%3B"},
      {"http://h/p?w=\xD0\xBF\xD1\x80&x=1#\xC3\xA9", "windows-1251", "http://h/p?w=%EF%F0&x=1#%C3%A9"},
      {"http://h/?q=\xE3\x82\xBD", "Shift_JIS", "http://h/?q=%83\\"},
      {"http://h/?q=\xF0\x9F\x98\x80", "gb18030", "http://h/?q=%949%FC6"},
      {"http://h/?q=\xF0\x9F\x98\x80", "GBK", "http://h/?q=%26%23128512%3B"},
      {"http://h/?q=\xEB\x98\xA0", "EUC-KR", "http://h/?q=%8Cc"},
      {"http://h/?q=\xE3\x81\x93x", "ISO-2022-JP", "http://h/?q=%1B$B$3%1B(Bx"},
      {"http://h/?q=\xC3\xA9", "UTF-16LE", "http://h/?q=%C3%A9"},
      {"http://us\xC3\xA9r@h\xC3\xA9/?q", "windows-1252", "http://us\xC3\xA9r@h\xC3\xA9/?q"},
      {"/rel/\xC3\xA9?\xC3\xA9", "windows-1252", "/rel/%C3%A9?%E9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode_link(c.url, c.encoding), c.expected) << c.url << " in " << c.encoding;
  }
}

// Chromium's view of a page: the encoding it read the page in and every anchor's resolved href.
struct BrowserView {
  std::string encoding;
  std::vector<std::string> hrefs;
};

// Owns one browser with one tab, reused by every load(). Commands for the tab go through the
// browser's client with session_, which the constructor obtains by creating a blank target and
// attaching to it.
class ChromiumPage {
 public:
  ChromiumPage() : browser_(BrowserProcess::launch({})) {
    DevToolsClient& client = browser_->client();
    const std::string target = client.call("Target.createTarget", {{"url", "about:blank"}}).value("targetId", "");
    // With flatten, the tab's messages share the browser's connection and are told apart by
    // session id, so later calls need only pass session_.
    session_ = client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).value("sessionId", "");
    client.call("Page.enable", CdpJson::object(), session_);
  }
  ~ChromiumPage() { browser_->close(); }

  // Navigates and polls until the page is ready, then returns its encoding and links. The url must
  // be spelled as the browser reports it in location.href and must not redirect, or the wait runs
  // into the guard and throws.
  BrowserView load(const std::string& url) {
    DevToolsClient& client = browser_->client();
    client.call("Page.navigate", {{"url", url}}, session_);
    // The previous document may still be in place and already complete, so readyState alone could
    // pass too early; the address check rules that out. dump() quotes the url as a JSON string,
    // which also serves as a JavaScript literal.
    const std::string loaded = "document.readyState === 'complete' && location.href === " + CdpJson(url).dump();
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (!evaluate(loaded).get<bool>()) {
      if (std::chrono::steady_clock::now() > guard) throw std::runtime_error("hang guard: page never loaded: " + url);
      std::this_thread::sleep_for(20ms);
    }
    // The page builds one JSON string, so a single evaluation brings back both values. The href
    // property, unlike the attribute, is already resolved and escaped by Chromium; the fragment is
    // cut off because it is never sent to a server.
    const CdpJson view = CdpJson::parse(
        evaluate("JSON.stringify({encoding: document.characterSet, "
                 "hrefs: Array.from(document.querySelectorAll('a[href]'), (a) => a.href.split('#')[0])})")
            .get<std::string>());
    BrowserView out;
    out.encoding = view["encoding"].get<std::string>();
    for (const auto& href : view["hrefs"]) out.hrefs.push_back(href.get<std::string>());
    // unique() drops only neighbouring duplicates, so the sort must come first. It also gives the
    // list a fixed order for the comparison in the last test.
    std::sort(out.hrefs.begin(), out.hrefs.end());
    out.hrefs.erase(std::unique(out.hrefs.begin(), out.hrefs.end()), out.hrefs.end());
    return out;
  }

 private:
  // returnByValue makes the reply carry the value itself instead of a handle to an object in the
  // page. A result without a value, such as undefined, gives a default CdpJson.
  CdpJson evaluate(const std::string& expression) {
    const CdpJson reply =
        browser_->client().call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    return reply["result"].value("value", CdpJson());
  }

  std::unique_ptr<BrowserProcess> browser_;
  std::string session_;
};

// The links the crawl finds in each legacy page are the URLs that Chromium resolves for the same
// bytes and headers, in the encoding that Chromium picks.
TEST(EncodingLinks, MatchWhatChromiumResolves) {
  test::LocalServer server;
  for (const test::EncodedPage& page : test::encoded_pages()) {
    // The handler keeps a reference to page, so the entries of encoded_pages() must outlive this
    // loop and the running server.
    server.server().Get(page.path, [&page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page.body, page.content_type);
    });
  }
  server.start();
  // Declared after the server and so destroyed before it: the browser closes while the server is
  // still up.
  ChromiumPage chromium;
  for (const test::EncodedPage& page : test::encoded_pages()) {
    const std::string url = server.url(page.path);
    const BrowserView seen = chromium.load(url);
    // Chromium is checked against the table first, then the sniffer against the same entry, so a
    // failure shows which of the two disagrees with the expected encoding.
    EXPECT_EQ(seen.encoding, page.encoding) << url;
    EXPECT_EQ(sniff_html_encoding(page.body, page.content_type), page.encoding) << url;
    EXPECT_EQ(extract_page_links(url, page.body, page.content_type, false), seen.hrefs) << page.encoding;
  }
}

}  // namespace
}  // namespace skimrook
