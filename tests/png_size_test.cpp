// The size a PNG's header states, read without decoding: real pictures, and every kind of file
// that is not one, which gives no size.

#include "png_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// A PNG of `width` x `height` written by ImageMagick, in the colour type it chooses.
void make_png(const fs::path& out, int width, int height, const std::string& picture) {
  const std::string command = "convert -size " + std::to_string(width) + "x" + std::to_string(height) + " " + picture +
                              " " + test::shell_quote("png:" + out.string());
  ASSERT_EQ(test::run_command(command).exit_code, 0) << command;
}

TEST(PngSize, TheHeaderGivesTheSizeOfAPngAndNothingElseDoes) {
  const TempDir dir;
  make_png(dir / "grey.png", 37, 53, "xc:gray");
  make_png(dir / "tall.png", 1440, 12000, "gradient:white-navy");
  make_png(dir / "alpha.png", 1, 1, "xc:none");
  const std::string png = read_text(dir / "grey.png");
  write_text(dir / "truncated.png", png.substr(0, 20));
  write_text(dir / "signature_only.png", png.substr(0, 8));
  write_text(dir / "empty.png", "");
  write_text(dir / "text.png", "<!doctype html><html><body>not a picture at all</body></html>");
  ASSERT_EQ(
      test::run_command("convert -size 20x10 xc:red jpeg:" + test::shell_quote((dir / "jpeg.png").string())).exit_code,
      0);
  // The signature and a chunk that is not IHDR first.
  write_text(dir / "no_ihdr_first.png", png.substr(0, 8) + std::string("\0\0\0\x0dtEXt", 8) + png.substr(16));
  std::string zero_wide = png;
  zero_wide.replace(16, 4, std::string(4, '\0'));
  write_text(dir / "zero_wide.png", zero_wide);
  std::string too_tall = png;
  too_tall.replace(20, 4, "\x80\0\0\0");
  write_text(dir / "too_tall.png", too_tall);
  fs::create_directories(dir / "folder.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink(dir / "grey.png", dir / "link.png");

  struct Case {
    const char* file;
    std::optional<PngSize> size;
  };
  const std::vector<Case> cases = {
      {"grey.png", PngSize{37, 53}},   {"tall.png", PngSize{1440, 12000}},   {"alpha.png", PngSize{1, 1}},
      {"link.png", PngSize{37, 53}},  // the report's browser follows it too
      {"truncated.png", std::nullopt}, {"signature_only.png", std::nullopt}, {"empty.png", std::nullopt},
      {"text.png", std::nullopt},      {"jpeg.png", std::nullopt},           {"no_ihdr_first.png", std::nullopt},
      {"zero_wide.png", std::nullopt}, {"too_tall.png", std::nullopt},       {"missing.png", std::nullopt},
      {"folder.png", std::nullopt},    {"pipe.png", std::nullopt},  // no writer: a read would wait for ever
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(png_size(dir / c.file), c.size);
    // The same bytes in memory give the same answer.
    if (fs::is_regular_file(dir / c.file)) {
      EXPECT_EQ(png_size_of(read_text(dir / c.file)), c.size);
    }
  }
}

}  // namespace
}  // namespace skimrook
