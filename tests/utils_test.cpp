#include "utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "local_time.h"
#include "test_fixtures.h"
#include "utf8.h"

namespace fs = std::filesystem;
using skimrook::Json;

namespace {

TEST(UrlToFilename, WorkedExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/", "example.com.png"},
      {"http://example.com", "example.com_root.png"},
      {"https://example.com/docs/guide.html", "example.com__docs_guide.html.png"},
      {"http://example.com:443/a b/c%20d.html", "example.com_443__a_b_c_20d.html.png"},
      {"https://example.com/\xC3\xBC"
       "ber/",
       "example.com___ber.png"},
      // the query becomes the first ten hex digits of its SHA-1; the fragment is not part of the name
      {"https://example.com/p?a=1", "example.com__p_q_86eda770a6.png"},
      {"https://example.com/p?a=1#frag", "example.com__p_q_86eda770a6.png"},
      {"https://example.com/p?a=2", "example.com__p_q_d6dbf8a400.png"},
      {"https://example.com/p#x", "example.com__p.png"},
      {"https://example.com#top", "example.com_root.png"},
      {"https://example.com?b=1", "example.com_root_q_7157b39a02.png"},
      {"https://example.com/x?", "example.com__x.png"},
      {"https://ex.com/q?\xC3\xA9=1", "ex.com__q_q_ed8c077885.png"},
      // ;-parameters of the last segment are dropped, those of earlier segments stay
      {"https://example.com/dir;v=1/file;jsessionid=abc", "example.com__dir_v_1_file.png"},
      {"https://example.com/file;x?id=42", "example.com__file_q_8f78f9749f.png"},
      // the authority exactly as written: user information, case and port included
      {"https://user:pw@Example.COM:8080/x", "user_pw_Example.COM_8080__x.png"},
      {"https://example.com/a/", "example.com__a.png"},
      {"https://example.com/..", "example.com.png"},
      {"https://example.com/%2e%2e/x", "example.com___2e_2e_x.png"},
      {"//example.com/x", "example.com__x.png"},
      {"mailto:someone@example.com", "someone_example.com.png"},
  };
  for (const auto& [url, name] : cases) {
    EXPECT_EQ(skimrook::url_to_filename(url), name) << url;
  }
}

TEST(UrlToFilename, SuffixIsAppendedAfterCleaning) {
  EXPECT_EQ(skimrook::url_to_filename("https://example.com/a.pdf", ".pdf"), "example.com__a.pdf.pdf");
  EXPECT_EQ(skimrook::url_to_filename("https://example.com/", "__.x"), "example.com__.x");
  EXPECT_EQ(skimrook::url_to_filename("https://example.com/", ""), "example.com");
}

TEST(UrlToFilename, FragmentAndQueryVariants) {
  EXPECT_EQ(skimrook::url_to_filename("https://e.com/a?x=1#one"), skimrook::url_to_filename("https://e.com/a?x=1#two"));
  const std::string a = skimrook::url_to_filename("https://e.com/a?x=1");
  const std::string b = skimrook::url_to_filename("https://e.com/a?x=2");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // only the ten digest characters differ
  const std::string prefix = "e.com__a_q_";
  EXPECT_EQ(a.substr(0, prefix.size()), prefix);
  EXPECT_EQ(b.substr(0, prefix.size()), prefix);
  EXPECT_EQ(a.substr(prefix.size() + 10), ".png");
  EXPECT_EQ(b.substr(prefix.size() + 10), ".png");
}

TEST(SafeFilename, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ..__a b__..  ", "a_b"},
      {"...", "page"},
      {"", "page"},
      {"report.PDF", "report.PDF"},
      {"http://x/y", "http_x_y"},
      {"a//b", "a__b"},
      {"\xC3\xBC"
       "ber",
       "ber"},
      {"../../etc/passwd", "etc_passwd"},
      {"\xE3\x80\x80"
       "abc\xC2\xA0",
       "abc"},  // U+3000 and U+00A0 are trimmed
      {"a\xC2\xA0"
       "b",
       "a_b"},
      {"a:b", "a_b"},
      {".hidden", "hidden"},
      {"a___b", "a___b"},
      {"a - b", "a_-_b"},
      {"\x1c x \xC2\x85", "x"},
      {"\xE2\x82\xAC\xE2\x82\xAC", "page"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(skimrook::safe_filename(value), name) << value;
  }
  EXPECT_EQ(skimrook::safe_filename("//", "file"), "file");
}

TEST(SafeFilename, PropertiesHoldForArbitraryText) {
  const std::vector<std::string> pieces = {
      "a",    "Z",  "9", ".", "_", "-", "/", "://", " ", "\t", ":", "%", "\xC3\xA9", "\xE2\x80\x83", "\xF0\x9F\x98\x80",
      "\xFF", "..", "\\"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int i = 0; i < 5000; ++i) {
    std::string value;
    for (int n = length(rng); n > 0; --n) value += pieces[pick(rng)];
    const std::string name = skimrook::safe_filename(value);
    ASSERT_FALSE(name.empty()) << value;
    for (char c : name) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') << value;
    }
    ASSERT_NE(name.front(), '.') << value;
    ASSERT_NE(name.front(), '_') << value;
    ASSERT_NE(name.back(), '.') << value;
    ASSERT_NE(name.back(), '_') << value;
    ASSERT_EQ(skimrook::safe_filename(name), name) << value;
  }
}

// Each run of bytes that SAFE_CHARS_RE matches becomes one "_", exactly as std::regex_replace with
// the pattern makes it, for every pair of bytes, those of non-ASCII characters included (after "://"
// and "/" have become "_"); and a run far longer than std::regex can take without overflowing its
// stack comes out as one "_" too.
TEST(SafeFilename, RunsAreThoseOfTheSafeCharsPattern) {
  const std::regex pattern{std::string(skimrook::SAFE_CHARS_RE)};
  const auto replace_all = [](std::string text, const std::string& from) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, from.size(), "_");
    }
    return text;
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Safe letters at both ends: nothing to trim or strip, only the runs in between differ.
      const std::string value = {
          'q', static_cast<char>(a), static_cast<char>(b), 'x', static_cast<char>(b), static_cast<char>(a), 'q'};
      const std::string expected = std::regex_replace(replace_all(replace_all(value, "://"), "/"), pattern, "_");
      ASSERT_EQ(skimrook::safe_filename(value), expected) << a << " " << b;
    }
  }
  EXPECT_EQ(skimrook::safe_filename("a" + std::string(1 << 20, '%') +
                                    "\xC3\xA9"
                                    "b"),
            "a_b");
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r x \x1c\x1d\x1e\x1f", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                      // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"a b", "a b"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xC3\xA9", "\xC3\xA9"},
      {" \xFF ", "\xFF"},  // a stray byte is kept, the blanks around it go
      {"x\xE2\x80", "x\xE2\x80"},
      // Not well-formed UTF-8, so not white space: an overlong form of U+0020 and of U+00A0.
      {"\xE0\x80\xA0x\xF0\x80\x82\xA0", "\xE0\x80\xA0x\xF0\x80\x82\xA0"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(skimrook::trim(text), expected) << text;
  }
}

TEST(HumanBytes, Table) {
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "-"},
      {0, "0.00 B"},
      {512, "512.00 B"},
      {1.5, "1.50 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1500, "1.46 KB"},
      {30000, "29.30 KB"},
      {1024.0 * 1024 - 1, "1024.00 KB"},
      {1024.0 * 1024, "1.00 MB"},
      {5.5 * 1024 * 1024 * 1024, "5.50 GB"},
      {1024.0 * 1024 * 1024 * 1024, "1.00 TB"},
      {1024.0 * 1024 * 1024 * 1024 * 1024, "1024.00 TB"},
      {-5, "-5.00 B"},
      {-2048, "-2048.00 B"},
  };
  for (const auto& [num, text] : cases) {
    EXPECT_EQ(skimrook::human_bytes(num), text) << (num ? std::to_string(*num) : "null");
  }
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(Stamps, RunIdForm) {
  EXPECT_TRUE(std::regex_match(skimrook::now_stamp(), std::regex(R"(\d{4}-\d{2}-\d{2}_\d{6})")));
}

TEST(Stamps, StartedAtCarriesTheOffsetInForce) {
  const std::vector<std::pair<const char*, std::string>> zones = {
      {"UTC0", "+00:00"}, {"IST-5:30", "+05:30"}, {"EST5", "-05:00"}, {"NST3:30", "-03:30"}};
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?[+-]\d{2}:\d{2})");
  for (const auto& [zone, offset] : zones) {
    ZoneGuard guard(zone);
    const std::string stamp = skimrook::now_iso_local();
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    EXPECT_TRUE(stamp.ends_with(offset)) << zone << ": " << stamp;
  }
}

TEST(Stamps, RunIdAndStartedAtAgree) {
  ZoneGuard guard("IST-5:30");
  const std::time_t before = std::time(nullptr);
  const std::string id = skimrook::now_stamp();
  const std::string iso = skimrook::now_iso_local();
  if (std::time(nullptr) != before) GTEST_SKIP() << "the second changed during the test";
  // same date, hour and minute; the id writes them "YYYY-MM-DD_HHMMSS"
  EXPECT_EQ(id.substr(0, 10), iso.substr(0, 10));
  EXPECT_EQ(id.substr(11, 2), iso.substr(11, 2));
  EXPECT_EQ(id.substr(13, 2), iso.substr(14, 2));
  EXPECT_EQ(id.substr(15, 2), iso.substr(17, 2));
}

TEST(EnsureDir, CreatesParentsAndAcceptsExisting) {
  skimrook::test::TempDir tmp;
  const fs::path deep = tmp / "a/b/c";
  EXPECT_EQ(skimrook::ensure_dir(deep), deep);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(skimrook::ensure_dir(deep), deep);

  skimrook::test::write_text(tmp / "file", "x");
  EXPECT_THROW(skimrook::ensure_dir(tmp / "file"), fs::filesystem_error);
  EXPECT_THROW(skimrook::ensure_dir(tmp / "file/sub"), fs::filesystem_error);
}

TEST(WriteFile, ReplacesAndReportsFailures) {
  skimrook::test::TempDir tmp;
  const fs::path p = tmp / "out.bin";
  skimrook::write_file(p, std::string("long old content"));
  skimrook::write_file(p, std::string("ne\0w", 4));
  EXPECT_EQ(skimrook::test::read_text(p), std::string("ne\0w", 4));
  try {
    skimrook::write_file(tmp / "missing/out.bin", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((tmp / "missing/out.bin").string()), std::string::npos) << e.what();
  }
}

}  // namespace
