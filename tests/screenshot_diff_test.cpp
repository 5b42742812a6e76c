// Screenshots compared tile by tile: real Chromium captures of pages drawn twice, the same or with
// one thing changed at a known place, and the thumbnails of the changes report.

#include "screenshot_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "browser_options.h"
#include "capture_test_support.h"
#include "changes_pages.h"
#include "json_style.h"
#include "record_printing.h"
#include "screenshotter.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using namespace skimrook::test;

PrivateTmpRoot tmp_root;
// Every browser of these tests sees the fonts of a bare machine, whatever this one has.
const PinnedFonts bare_machine_fonts;

long long area(const PixelRect& r) { return static_cast<long long>(r.width) * r.height; }

long long overlap(const PixelRect& a, int x, int y, int w, int h) {
  const long long ox = std::max(0, std::min(a.x + a.width, x + w) - std::max(a.x, x));
  const long long oy = std::max(0, std::min(a.y + a.height, y + h) - std::max(a.y, y));
  return ox * oy;
}

// Every page of the tests captured once (the article twice) into one folder for the whole suite.
class ScreenshotDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LocalServer();
    dir_ = new TempDir();
    shots_ = new std::map<std::string, fs::path>();
    const std::map<std::string, std::string> pages = {
        {"/article", article_page("Article", "forty euros")},
        {"/article-changed", article_page("Article", "fifty euros")},
        {"/block", block_page("Block", "#3366cc")},
        {"/block-recoloured", block_page("Block", "#cc6633")},
        {"/short", page_of("Height", 700)},
        {"/long", page_of("Height", 1300)},
    };
    for (const auto& [path, html] : pages) {
      server_->server().Get(
          path, [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
    }
    server_->start();
    Json cfg = Json::object();
    cfg["settle_delay_ms"] = 0;
    cfg["scroll_delay_ms"] = 0;
    cfg["timeout_ms"] = 20000;
    cfg["viewport_width"] = 800;
    cfg["min_height"] = 600;
    const BrowserOptions options = parse_browser_options(cfg);
    const auto capture = [&](const std::string& name, const std::string& path) {
      const fs::path out = dir_->path() / (name + ".png");
      const PageResult page = capture_fullpage(server_->url(path), out.string(), std::nullopt, options);
      ASSERT_EQ(page.status, PageStatus::success) << page;
      (*shots_)[name] = out;
    };
    capture("article", "/article");
    capture("article-again", "/article");
    capture("article-changed", "/article-changed");
    capture("block", "/block");
    capture("block-recoloured", "/block-recoloured");
    capture("short", "/short");
    capture("long", "/long");
  }
  static void TearDownTestSuite() {
    delete shots_;
    delete dir_;
    delete server_;
  }
  static fs::path shot(const std::string& name) { return shots_->at(name); }

  static LocalServer* server_;
  static TempDir* dir_;
  static std::map<std::string, fs::path>* shots_;
};

LocalServer* ScreenshotDiffTest::server_ = nullptr;
TempDir* ScreenshotDiffTest::dir_ = nullptr;
std::map<std::string, fs::path>* ScreenshotDiffTest::shots_ = nullptr;

TEST_F(ScreenshotDiffTest, UnchangedPicturesAreUnchanged) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {Case{"article", "article"}, Case{"article", "article-again"}, Case{"block", "block"}}) {
    SCOPED_TRACE(std::string(c.before) + " / " + c.after);
    const ScreenshotDiff diff = compare_screenshots(shot(c.before), shot(c.after));
    EXPECT_FALSE(diff.changed());
    EXPECT_EQ(diff.changed_fraction, 0.0);
    EXPECT_TRUE(diff.regions.empty());
    EXPECT_EQ(diff.after_width, 800);
  }
}

// A changed word is found in its line, and nowhere else.
TEST_F(ScreenshotDiffTest, AChangedWordIsARegionOverItsLine) {
  const ScreenshotDiff diff = compare_screenshots(shot("article"), shot("article-changed"));
  ASSERT_TRUE(diff.changed());
  ASSERT_FALSE(diff.regions.empty());
  for (const PixelRect& r : diff.regions) {
    EXPECT_GE(r.y + r.height, kWordLineY) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    EXPECT_LE(r.y, kWordLineY + kWordLineHeight) << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  EXPECT_LT(diff.changed_fraction, 0.05);
}

// A recoloured block: the rectangles cover it whole, and at least half their area lies on it.
TEST_F(ScreenshotDiffTest, ARecolouredBlockIsCoveredByItsRegions) {
  const ScreenshotDiff diff = compare_screenshots(shot("block"), shot("block-recoloured"));
  ASSERT_TRUE(diff.changed());
  long long regions_area = 0;
  long long on_block = 0;
  for (const PixelRect& r : diff.regions) {
    regions_area += area(r);
    on_block += overlap(r, kBlockX, kBlockY, kBlockSize, kBlockSize);
  }
  EXPECT_EQ(on_block, static_cast<long long>(kBlockSize) * kBlockSize);
  EXPECT_GE(on_block * 2, regions_area);
}

// Area that only one picture has counts as changed: in the later picture's pixels when the page
// grew; only in the share when it shrank.
TEST_F(ScreenshotDiffTest, APageThatGrewOrShrankHasChanged) {
  struct Case {
    const char* before;
    const char* after;
    bool grew;
  };
  for (const Case& c : {Case{"short", "long", true}, Case{"long", "short", false}}) {
    SCOPED_TRACE(c.before);
    const ScreenshotDiff diff = compare_screenshots(shot(c.before), shot(c.after));
    ASSERT_TRUE(diff.changed());
    const double extra = 1.0 - static_cast<double>(std::min(diff.before_height, diff.after_height)) /
                                   std::max(diff.before_height, diff.after_height);
    EXPECT_GE(diff.changed_fraction, extra);
    EXPECT_LT(diff.changed_fraction, extra + 0.1);
    if (c.grew) {
      ASSERT_EQ(diff.regions.size(), 1U);
      EXPECT_LE(diff.regions[0].y, diff.before_height);
      EXPECT_EQ(diff.regions[0].y + diff.regions[0].height, diff.after_height);
      EXPECT_EQ(diff.regions[0].width, diff.after_width);
    } else {
      for (const PixelRect& r : diff.regions) EXPECT_LE(r.y + r.height, diff.after_height);
    }
  }
}

TEST_F(ScreenshotDiffTest, APictureThatCannotBeReadFailsTheComparison) {
  const TempDir dir;
  write_text(dir / "not.png", "not a picture");
  EXPECT_THROW((void)compare_screenshots(dir / "not.png", shot("block")), std::runtime_error);
  EXPECT_THROW((void)compare_screenshots(shot("block"), dir / "missing.png"), std::runtime_error);
  EXPECT_THROW((void)thumbnail_png(dir / "missing.png", 100), std::runtime_error);
}

// The thumbnail is a PNG of the width asked for, with the regions drawn on it in red.
TEST_F(ScreenshotDiffTest, ThumbnailsAreSmallPngsWithTheRegionsDrawn) {
  const TempDir dir;
  const ScreenshotDiff diff = compare_screenshots(shot("block"), shot("block-recoloured"));
  const fs::path plain = dir / "plain.png";
  const fs::path marked = dir / "marked.png";
  write_text(plain, thumbnail_png(shot("block-recoloured"), 400));
  write_text(marked, thumbnail_png(shot("block-recoloured"), 400, diff.regions));
  const PngSize size = png_size(marked);
  const PngSize full = png_size(shot("block-recoloured"));
  EXPECT_EQ(size.width, 400U);
  EXPECT_NEAR(size.height, full.height * 400.0 / full.width, 1.0);
  // The frame's top left corner, scaled, is red on the marked one only.
  const unsigned x = static_cast<unsigned>(diff.regions.front().x * 400.0 / full.width);
  const unsigned y = static_cast<unsigned>(diff.regions.front().y * 400.0 / full.width);
  const auto red = png_pixel(marked, x, y);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 80);
  EXPECT_NE(png_pixel(plain, x, y), red);
  // Never wider than the picture.
  EXPECT_EQ(png_size(dir / "plain.png").width, 400U);
  write_text(dir / "wide.png", thumbnail_png(shot("block"), 5000));
  EXPECT_EQ(png_size(dir / "wide.png").width, full.width);
}

}  // namespace
}  // namespace skimrook
