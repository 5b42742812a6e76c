#include "screenshot_diff.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vips/vips8>

namespace skimrook {

namespace {

using vips::VError;
using vips::VImage;

// libvips is started once per process. Its cache of operations is turned off: it keys a load by
// the file's name, and a later run may compare a file of the same name with new content; the
// cache would also keep decoded pictures alive.
void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("skimrook") != 0)
      throw std::runtime_error("Cannot start libvips: " + std::string(vips_error_buffer()));
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
  });
}

// The picture as 8-bit sRGB with three bands and no alpha (over white), read top to bottom.
VImage load_rgb(const std::filesystem::path& path) {
  VImage image = VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  if (image.has_alpha()) image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  return image;
}

std::runtime_error read_error(const std::filesystem::path& path, const VError& e) {
  std::string why = e.what();
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return std::runtime_error("Cannot read the picture " + path.string() + ": " + why);
}

int tiles_over(int pixels, int tile) { return (pixels + tile - 1) / tile; }

// The changed cells of a grid merged into rectangles of cells: runs of changed cells along each
// row, and a run joined to the one of the row above that spans exactly the same columns.
std::vector<PixelRect> merge_cells(const std::vector<bool>& changed, int columns, int rows) {
  std::vector<PixelRect> done;
  std::vector<PixelRect> open;  // rectangles that reach the row above
  for (int row = 0; row < rows; ++row) {
    std::vector<PixelRect> next;
    for (int col = 0; col < columns;) {
      if (!changed[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(col)]) {
        ++col;
        continue;
      }
      int end = col;
      while (
          end < columns &&
          changed[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(end)]) {
        ++end;
      }
      const auto above = std::find_if(open.begin(), open.end(),
                                      [&](const PixelRect& r) { return r.x == col && r.width == end - col; });
      if (above != open.end()) {
        PixelRect grown = *above;
        ++grown.height;
        open.erase(above);
        next.push_back(grown);
      } else {
        next.push_back({col, row, end - col, 1});
      }
      col = end;
    }
    done.insert(done.end(), open.begin(), open.end());
    open = std::move(next);
  }
  done.insert(done.end(), open.begin(), open.end());
  std::sort(done.begin(), done.end(),
            [](const PixelRect& a, const PixelRect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  return done;
}

// One picture's pixels, a strip at a time, decoded on a thread of its own (a libvips region
// belongs to the thread that made it), so that two pictures decode side by side.
class StripReader {
 public:
  explicit StripReader(const VImage& image) : image_(image), thread_([this] { run(); }) {}
  ~StripReader() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  StripReader(const StripReader&) = delete;
  StripReader& operator=(const StripReader&) = delete;

  // Starts decoding the rows of `strip`; only strips further down may follow.
  void start(const VipsRect& strip) {
    strip_ = strip;
    go_.release();
  }
  // Waits for the strip started last; false when it could not be decoded (the reason is in
  // libvips' error buffer).
  bool wait() {
    done_.acquire();
    return status_ == 0;
  }
  // Row y of the strip waited for: three bytes a pixel.
  [[nodiscard]] const unsigned char* row(int y) const {
    return reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region_, 0, y));
  }

 private:
  void run() {
    region_ = vips_region_new(image_.get_image());
    for (;;) {
      go_.acquire();
      if (stop_) break;
      status_ = vips_region_prepare(region_, &strip_);
      done_.release();
    }
    g_object_unref(region_);
  }

  VImage image_;
  VipsRegion* region_ = nullptr;
  VipsRect strip_{};
  int status_ = 0;
  bool stop_ = false;  // written before go_ is released, read after it is taken
  std::binary_semaphore go_{0};
  std::binary_semaphore done_{0};
  std::thread thread_;  // last: starts once the members above are made
};

}  // namespace

ScreenshotDiff compare_screenshots(const std::filesystem::path& before, const std::filesystem::path& after,
                                   const ScreenshotDiffSettings& settings) {
  start_vips();
  const int tile = std::max(1, settings.tile);
  VImage a;
  VImage b;
  try {
    a = load_rgb(before);
  } catch (const VError& e) {
    throw read_error(before, e);
  }
  try {
    b = load_rgb(after);
  } catch (const VError& e) {
    throw read_error(after, e);
  }

  ScreenshotDiff diff;
  diff.before_width = a.width();
  diff.before_height = a.height();
  diff.after_width = b.width();
  diff.after_height = b.height();
  const int common_w = std::min(a.width(), b.width());
  const int common_h = std::min(a.height(), b.height());
  const int all_w = std::max(a.width(), b.width());
  const int all_h = std::max(a.height(), b.height());
  const int columns = tiles_over(all_w, tile);
  const int rows = tiles_over(all_h, tile);
  std::vector<bool> changed(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), false);

  // Over the area both pictures have, a strip of a few tile rows at a time, top to bottom (the
  // order the decoders read the files in): the pixels that differ beyond the tolerance, counted per
  // tile. Only the current strip of each picture is in memory; the two pictures decode side by side.
  const int common_columns = tiles_over(common_w, tile);
  const int common_rows = tiles_over(common_h, tile);
  constexpr int kTileRowsPerStrip = 8;
  StripReader a_strips(a.extract_area(0, 0, common_w, common_h));
  StripReader b_strips(b.extract_area(0, 0, common_w, common_h));
  const auto failed = [&] {
    std::string why = vips_error_buffer();
    vips_error_clear();
    return std::runtime_error("Cannot compare " + before.string() + " with " + after.string() + ": " + why);
  };
  std::vector<int> differing(static_cast<std::size_t>(common_columns));
  const int tolerance = settings.pixel_tolerance;
  for (int first_row = 0; first_row < common_rows; first_row += kTileRowsPerStrip) {
    const int top = first_row * tile;
    VipsRect strip{0, top, common_w, std::min(tile * kTileRowsPerStrip, common_h - top)};
    a_strips.start(strip);
    b_strips.start(strip);
    const bool a_ok = a_strips.wait();
    if (!b_strips.wait() || !a_ok) throw failed();
    for (int row = first_row; row < std::min(common_rows, first_row + kTileRowsPerStrip); ++row) {
      std::fill(differing.begin(), differing.end(), 0);
      for (int y = row * tile; y < std::min(common_h, (row + 1) * tile); ++y) {
        const auto* pa = a_strips.row(y);
        const auto* pb = b_strips.row(y);
        for (int x = 0; x < common_w; ++x, pa += 3, pb += 3) {
          const int d = std::max({std::abs(pa[0] - pb[0]), std::abs(pa[1] - pb[1]), std::abs(pa[2] - pb[2])});
          if (d > tolerance) ++differing[static_cast<std::size_t>(x / tile)];
        }
      }
      for (int col = 0; col < common_columns; ++col) {
        if (differing[static_cast<std::size_t>(col)] > settings.tile_tolerance) {
          changed[static_cast<std::size_t>(row * columns + col)] = true;
        }
      }
    }
  }
  // Area that only one picture has: every tile that reaches past the common area on a side where
  // one picture is larger.
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < columns; ++col) {
      const bool past_w = all_w > common_w && (col + 1) * tile > common_w;
      const bool past_h = all_h > common_h && (row + 1) * tile > common_h;
      if (past_w || past_h) changed[static_cast<std::size_t>(row * columns + col)] = true;
    }
  }

  long long changed_area = 0;
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < columns; ++col) {
      if (!changed[static_cast<std::size_t>(row * columns + col)]) continue;
      const long long w = std::min(all_w, (col + 1) * tile) - col * tile;
      const long long h = std::min(all_h, (row + 1) * tile) - row * tile;
      changed_area += w * h;
    }
  }
  const long long all_area = static_cast<long long>(all_w) * all_h;
  diff.changed_fraction = all_area > 0 ? static_cast<double>(changed_area) / static_cast<double>(all_area) : 0.0;

  for (const PixelRect& cells : merge_cells(changed, columns, rows)) {
    const int x = cells.x * tile;
    const int y = cells.y * tile;
    const int right = std::min(diff.after_width, (cells.x + cells.width) * tile);
    const int bottom = std::min(diff.after_height, (cells.y + cells.height) * tile);
    if (right > x && bottom > y) diff.regions.push_back({x, y, right - x, bottom - y});
  }
  return diff;
}

std::string thumbnail_png(const std::filesystem::path& image, int width, const std::vector<PixelRect>& outline) {
  start_vips();
  try {
    VImage full = load_rgb(image);
    const int full_width = full.width();
    const int target = std::max(1, std::min(width, full_width));
    const double scale = static_cast<double>(target) / full_width;
    // resize streams the picture through; the small result is then drawn on in memory.
    VImage small = full.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LINEAR)).copy_memory();
    const std::vector<double> red = {230.0, 40.0, 40.0};
    const int line = 2;
    for (const PixelRect& r : outline) {
      const int x = static_cast<int>(r.x * scale);
      const int y = static_cast<int>(r.y * scale);
      const int w = std::max(line * 2 + 1, static_cast<int>((r.x + r.width) * scale) - x);
      const int h = std::max(line * 2 + 1, static_cast<int>((r.y + r.height) * scale) - y);
      for (int i = 0; i < line; ++i) small.draw_rect(red, x + i, y + i, w - 2 * i, h - 2 * i);
    }
    void* buffer = nullptr;
    std::size_t size = 0;
    small.write_to_buffer(".png", &buffer, &size);
    const std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
    return std::string(static_cast<const char*>(buffer), size);
  } catch (const VError& e) {
    throw read_error(image, e);
  }
}

}  // namespace skimrook
