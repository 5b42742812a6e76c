#pragma once
// Comparing two full-page screenshots tile by tile, and the thumbnails of the changes report.
// Both read the PNGs top to bottom as they decode (libvips' sequential access), so that a page
// tens of thousands of pixels tall is never held whole in memory.

#include <filesystem>
#include <string>
#include <vector>

namespace skimrook {

// A rectangle in a screenshot's pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// How two screenshots are compared. A pixel differs when one of its colour channels differs by
// more than `pixel_tolerance`; a tile has changed when more than `tile_tolerance` of its pixels
// differ. Antialiased text drawn again moves a few edge pixels by small amounts; a changed word
// changes dozens of pixels by much more.
struct ScreenshotDiffSettings {
  int tile = 32;
  int pixel_tolerance = 48;
  int tile_tolerance = 6;
};

struct ScreenshotDiff {
  int before_width = 0;
  int before_height = 0;
  int after_width = 0;
  int after_height = 0;
  // The changed tiles' share of the area the two pictures cover together (0..1). Area that only
  // one picture has (the page grew or shrank) counts as changed.
  double changed_fraction = 0.0;
  // Neighbouring changed tiles merged into rectangles, in the later picture's pixels (cut to its
  // size; area that only the earlier picture has is in changed_fraction only), top to bottom.
  std::vector<PixelRect> regions;

  [[nodiscard]] bool changed() const { return changed_fraction > 0.0; }
};

// Compares the PNG `before` with the PNG `after`. Throws std::runtime_error naming the file when
// either cannot be read as an image.
[[nodiscard]] ScreenshotDiff compare_screenshots(const std::filesystem::path& before,
                                                 const std::filesystem::path& after,
                                                 const ScreenshotDiffSettings& settings = {});

// A PNG thumbnail, `width` pixels wide (never wider than the picture), of the PNG `image`, with
// each of `outline` (in the picture's own pixels) drawn on it as a red frame. Throws
// std::runtime_error naming the file when it cannot be read.
[[nodiscard]] std::string thumbnail_png(const std::filesystem::path& image, int width,
                                        const std::vector<PixelRect>& outline = {});

}  // namespace skimrook
