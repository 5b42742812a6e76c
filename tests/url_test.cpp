// URL splitting, reference resolution, fragment removal and the crawl's URL keys.

#include "url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skimrook {
namespace {

struct ResolveCase {
  std::string base;
  std::string reference;
  std::string expected;
};

TEST(ResolveUrl, Table) {
  const std::string rfc = "http://a/b/c/d;p?q";
  const std::vector<ResolveCase> cases = {
      // The reference resolution examples of RFC 3986 section 5.4.
      {rfc, "g:h", "g:h"},
      {rfc, "g", "http://a/b/c/g"},
      {rfc, "./g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"},
      {rfc, "/g", "http://a/g"},
      {rfc, "//g", "http://g"},
      {rfc, "?y", "http://a/b/c/d;p?y"},
      {rfc, "g?y", "http://a/b/c/g?y"},
      {rfc, "#s", "http://a/b/c/d;p?q#s"},
      {rfc, "g#s", "http://a/b/c/g#s"},
      {rfc, "g?y#s", "http://a/b/c/g?y#s"},
      {rfc, ";x", "http://a/b/c/;x"},
      {rfc, "g;x", "http://a/b/c/g;x"},
      {rfc, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {rfc, "", "http://a/b/c/d;p?q"},
      {rfc, ".", "http://a/b/c/"},
      {rfc, "./", "http://a/b/c/"},
      {rfc, "..", "http://a/b/"},
      {rfc, "../", "http://a/b/"},
      {rfc, "../g", "http://a/b/g"},
      {rfc, "../..", "http://a/"},
      {rfc, "../../", "http://a/"},
      {rfc, "../../g", "http://a/g"},
      {rfc, "../../../g", "http://a/g"},
      {rfc, "../../../../g", "http://a/g"},
      {rfc, "/./g", "http://a/g"},
      {rfc, "/../g", "http://a/g"},
      {rfc, "g.", "http://a/b/c/g."},
      {rfc, ".g", "http://a/b/c/.g"},
      {rfc, "g..", "http://a/b/c/g.."},
      {rfc, "..g", "http://a/b/c/..g"},
      {rfc, "./../g", "http://a/b/g"},
      {rfc, "./g/.", "http://a/b/c/g/"},
      {rfc, "g/./h", "http://a/b/c/g/h"},
      {rfc, "g/../h", "http://a/b/c/h"},
      {rfc, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "g?y/./x", "http://a/b/c/g?y/./x"},
      {rfc, "g#s/../x", "http://a/b/c/g#s/../x"},
      // The same scheme as the base is read as no scheme at all.
      {rfc, "http:g", "http://a/b/c/g"},
      {rfc, "HTTP:g", "http://a/b/c/g"},
      // A different scheme: exactly as written.
      {rfc, "https://x/./a/../b", "https://x/./a/../b"},
      {rfc, "HTTPS://Other/../x#f", "HTTPS://Other/../x#f"},
      {rfc, "mailto:someone@example.com", "mailto:someone@example.com"},
      {rfc, "javascript:void(0)", "javascript:void(0)"},
      // An own authority keeps its path as written.
      {rfc, "//g/./x/../y", "http://g/./x/../y"},
      {rfc, "http://g/../y?q", "http://g/../y?q"},
      // Empty segments of a merged relative path are dropped before dot segments go.
      {rfc, "g//h", "http://a/b/c/g/h"},
      {"http://a/b//c/d", "../x", "http://a/b/x"},
      {"http://a/b//c/d", "x//", "http://a/b/c/x/"},
      {"http://a", "g", "http://a/g"},
      {"http://a", "", "http://a"},
      {"http://a/b?q#frag", "", "http://a/b?q"},
      {"http://a/b?q", "?", "http://a/b?"},
      // A path starting at the root keeps its empty segments.
      {rfc, "/a//../b", "http://a/a/b"},
      // Tabs and line breaks vanish; leading controls and spaces too.
      {rfc, "g\n/h\t", "http://a/b/c/g/h"},
      {rfc, "\x01 g", "http://a/b/c/g"},
      // The examples of the link extraction.
      {"https://example.com/a/b.html", "../c.html#top", "https://example.com/c.html#top"},
      {"https://example.com/a/b.html", "c.html", "https://example.com/a/c.html"},
      {"https://example.com/a/b.html", "", "https://example.com/a/b.html"},
      // Non-ASCII and raw characters pass through untouched.
      {"http://bücher.example/", "straße?ä=ö", "http://bücher.example/straße?ä=ö"},
      {rfc, "a b\x7f", "http://a/b/c/a b\x7f"},
      {rfc, "//[::1]:8080/x", "http://[::1]:8080/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_url(c.base, c.reference), c.expected) << "base " << c.base << " reference " << c.reference;
  }
}

TEST(SplitUrl, Components) {
  const UrlParts p = split_url("HTTP://user@host:81/p/a;x?q=1#frag");
  EXPECT_EQ(p.scheme, "HTTP");
  EXPECT_EQ(p.authority, "user@host:81");
  EXPECT_EQ(p.path, "/p/a;x");
  EXPECT_EQ(p.query, "q=1");
  EXPECT_EQ(p.fragment, "frag");
  EXPECT_EQ(p.str(), "HTTP://user@host:81/p/a;x?q=1#frag");

  const UrlParts relative = split_url("1a:b/c");  // not a scheme: starts with a digit
  EXPECT_FALSE(relative.scheme);
  EXPECT_EQ(relative.path, "1a:b/c");

  const UrlParts empty = split_url("http://a?#");
  EXPECT_EQ(empty.authority, "a");
  EXPECT_EQ(empty.path, "");
  EXPECT_EQ(empty.query, "");
  EXPECT_EQ(empty.fragment, "");
}

// The split as written: the same components as split_url, but nothing cleaned, checked or
// decoded, as views into the text itself.
TEST(SplitUrl, AsWritten) {
  struct Case {
    std::string url;
    std::optional<std::string> scheme, authority;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const std::vector<Case> cases = {
      {"HTTP://user@host:81/p/a;x?q=1#frag", "HTTP", "user@host:81", "/p/a;x", "q=1", "frag"},
      {"http://a?#", "http", "a", "", "", ""},
      {"http://a", "http", "a", "", std::nullopt, std::nullopt},
      {"1a:b/c", std::nullopt, std::nullopt, "1a:b/c", std::nullopt, std::nullopt},
      {"a#b:c", std::nullopt, std::nullopt, "a", std::nullopt, "b:c"},
      {"//host/x", std::nullopt, "host", "/x", std::nullopt, std::nullopt},
      {"mailto:me@x", "mailto", std::nullopt, "me@x", std::nullopt, std::nullopt},
      // What split_url would clean away or refuse stays as written.
      {" http://a/b", std::nullopt, std::nullopt, " http://a/b", std::nullopt, std::nullopt},
      {"ht\ttp://a/b", std::nullopt, std::nullopt, "ht\ttp://a/b", std::nullopt, std::nullopt},
      {"http://[zz]/p%20q", "http", "[zz]", "/p%20q", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
  };
  const auto text = [](std::optional<std::string_view> part) {
    return part ? std::optional<std::string>(std::string(*part)) : std::nullopt;
  };
  for (const Case& c : cases) {
    const UrlSpans spans = split_url_as_written(c.url);
    EXPECT_EQ(text(spans.scheme), c.scheme) << c.url;
    EXPECT_EQ(text(spans.authority), c.authority) << c.url;
    EXPECT_EQ(spans.path, c.path) << c.url;
    EXPECT_EQ(text(spans.query), c.query) << c.url;
    EXPECT_EQ(text(spans.fragment), c.fragment) << c.url;
    // Views into the text: each component sits where it was written.
    if (!c.url.empty()) {
      EXPECT_GE(spans.path.data(), c.url.data()) << c.url;
      EXPECT_LE(spans.path.data() + spans.path.size(), c.url.data() + c.url.size()) << c.url;
    }
  }
  EXPECT_THROW((void)split_url("http://[zz]/p"), UrlError);
}

TEST(SplitUrl, PathWithoutLastParameters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"/a/b", "/a/b"}, {"/a;x/b;y", "/a;x/b"}, {"/a;x/b", "/a;x/b"}, {"b;y;z", "b"},
      {"/a/;", "/a/"}, {";", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_without_last_parameters(path), expected) << path;
}

TEST(PercentEncoding, UpperCaseDigits) {
  std::string out;
  for (unsigned char byte : {0x00, 0x20, 0x7f, 0xc3, 0xff}) append_percent_encoded(out, byte);
  EXPECT_EQ(out, "%00%20%7F%C3%FF");
}

TEST(RemoveFragment, Cases) {
  EXPECT_EQ(remove_fragment("http://a/b?x#y"), "http://a/b?x");
  EXPECT_EQ(remove_fragment("http://a/b#"), "http://a/b");
  EXPECT_EQ(remove_fragment("#only"), "");
  EXPECT_EQ(remove_fragment("http://a/b"), "http://a/b");
}

TEST(RemoveDotSegments, Cases) {
  EXPECT_EQ(remove_dot_segments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(remove_dot_segments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(remove_dot_segments("/.."), "/");
  EXPECT_EQ(remove_dot_segments("../x"), "x");
  EXPECT_EQ(remove_dot_segments(""), "");
}

TEST(Ipv6, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"::1", true},
      {"::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"fe80::1%eth0", true},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {":1::", false},
      {"1:", false},
      {"12345::", false},
      {"g::", false},
      {"1.2.3.4", false},
      {"::256.1.1.1", false},
      {"::1%", false},
      {"example.com", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_ipv6_address(text), valid) << text;
}

struct NormalizeCase {
  std::string url;
  bool with_query;
  std::string expected;
};

TEST(NormalizeUrl, Table) {
  const std::vector<NormalizeCase> cases = {
      {"http://example.com/a?x=1#top", false, "http://example.com/a"},
      {"http://example.com/a?x=1#top", true, "http://example.com/a?x=1"},
      {"http://example.com", false, "http://example.com"},
      {"http://example.com/", false, "http://example.com/"},
      {"HTTPS://Example.COM/A", false, "https://Example.COM/A"},
      {"http://a/b;", false, "http://a/b"},
      {"http://a/b;x", false, "http://a/b;x"},
      {"http://a/b;;", false, "http://a/b;;"},
      {"http://a/b;/c", false, "http://a/b;/c"},
      {"http://a/b;x;", false, "http://a/b;x;"},
      {"http://a/b?", true, "http://a/b"},
      {"http://a/b#", false, "http://a/b"},
      {"http://a/b?q#f", true, "http://a/b?q"},
      {"example.com", false, "example.com"},
      {"//host/x?y", true, "//host/x?y"},
      {"http:///x", false, "http:///x"},
      {"mailto:x@y", false, "mailto:x@y"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_url(c.url, c.with_query), c.expected) << c.url << " " << c.with_query;
  }
}

struct FailureCase {
  std::string url;
  std::string message_part;
};

TEST(UrlFailures, AuthoritiesThatCannotBeParsed) {
  const std::vector<FailureCase> cases = {
      {"http://[::1/x", "unbalanced '['"},
      {"http://::1]/x", "unbalanced ']'"},
      {"http://]x[/", "unbalanced ']'"},
      {"http://[example.com]/", "is not an IPv6 address"},
      {"http://[1.2.3.4]/", "is not an IPv6 address"},
      {"http://[]/", "is not an IPv6 address"},
      {"mailto://[oops", "unbalanced '['"},
      {"//[x", "unbalanced '['"},
      {"http://exa\xEF\xBC\x8Fmple.com/", "NFKC"},  // U+FF0F fullwidth solidus
      {"http://user\xEF\xBC\xA0host/", "NFKC"},     // U+FF20 fullwidth commercial at
      {"http://host\xEF\xB9\x96/", "NFKC"},         // U+FE56 small question mark
      {"http://\xE2\x84\x80.example/", "NFKC"},     // U+2100 account of: a/c
      {"http://host\xEF\xBC\x9A"
       "80/",
       "NFKC"},  // U+FF1A fullwidth colon
  };
  for (const auto& c : cases) {
    for (bool with_query : {false, true}) {
      try {
        (void)normalize_url(c.url, with_query);
        ADD_FAILURE() << "no failure for " << c.url;
      } catch (const UrlError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        EXPECT_NE(message.find(c.url), std::string::npos) << "message names the URL: " << message;
      }
    }
    EXPECT_THROW((void)resolve_url("http://base/", c.url), UrlError) << c.url;
    EXPECT_THROW((void)split_url(c.url), std::runtime_error) << c.url;
  }
}

TEST(UrlFailures, AuthoritiesThatParse) {
  const std::vector<std::string> good = {
      "http://[::1]/",
      "http://[::1]:8080/x",
      "http://[fe80::1%25eth0]/",
      "http://[v1.fe:80]/",
      "http://bücher.example/",
      "http://例え.jp/パス",
      "http://ｅｘａｍｐｌｅ.com/",  // fullwidth letters normalise to letters only
      "http://user:pa@ss@host:1/",
      "http://host\xFF\xFE/",  // not UTF-8: nothing can normalise into a delimiter
      "http://a/[not-authority]",
      "javascript:alert('[')",
  };
  for (const auto& url : good) {
    EXPECT_NO_THROW((void)normalize_url(url)) << url;
    EXPECT_NO_THROW((void)resolve_url("http://base/", url)) << url;
  }
}

TEST(UrlFailures, HostileTextNeverCrashes) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  const std::vector<std::string> inputs = {
      all_bytes,
      "http://" + all_bytes,
      "http://a/" + all_bytes,
      std::string(100000, '['),
      "http://" + std::string(100000, ':'),
      "http://" + std::string(50000, '\xC3'),
      std::string("http://a\0b/c", 12),
      "::::",
      "http:",
      "http:#",
      "//",
      "?#",
      std::string(100000, '/') + "../" + std::string(100000, '.'),
  };
  for (const auto& input : inputs) {
    try {
      (void)normalize_url(input, true);
      (void)resolve_url("http://a/b/c", input);
      (void)resolve_url(input.size() < 200 ? input : "x", "../g");
      (void)remove_fragment(input);
    } catch (const UrlError&) {
      // a clean failure is fine
    }
  }
}

}  // namespace
}  // namespace skimrook
