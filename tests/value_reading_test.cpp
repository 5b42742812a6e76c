// Each kind of number has one reader: the command line's plain decimal, real numbers written as C
// writes them, the configuration's whole and real numbers, and the looser rule of the browser
// section's stored numbers. None of them, nor the window's Tcl rule, follows the process's locale.

#include "value_reading.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tcl_number.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::nullopt_t no = std::nullopt;

TEST(ValueReading, PlainDecimal) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"0", 0},
      {"10", 10},
      {"010", 10},  // a leading zero is no octal
      {"0010", 10},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", no},
      {"99999999999999999999999", no},
      {"0x10", no},
      {"0b1", no},
      {"1e3", no},
      {"5.0", no},
      {"5.7", no},
      {"1_000", no},
      {" 5", no},
      {"5 ", no},
      {"", no},
      {"-", no},
      {"+-1", no},
      {"--1", no},
      {"\xd9\xa3", no},  // an Arabic-Indic digit
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("[" + text + "]");
    EXPECT_EQ(read_decimal(text), want);
  }
}

TEST(ValueReading, RealTextAsCWritesIt) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.5", 1.5},    {"-2", -2.0},  {"+2", 2.0},          {".5", 0.5},
      {"5.", 5.0},     {"5.0", 5.0},  {"010", 10.0},        {"1e3", 1000.0},
      {"1E-2", 0.01},  {"inf", kInf}, {"-Infinity", -kInf}, {"1e999", kInf},  // beyond a double's range
      {"1e-999", 0.0}, {"0x10", no},                                          // C's hexadecimal form is not taken
      {"0x1p3", no},   {"1,5", no},   {"1_000", no},        {" 1", no},
      {"1 ", no},      {"", no},      {"1.5.2", no},        {"e3", no},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("[" + text + "]");
    EXPECT_EQ(read_real_text(text), want);
  }
  const auto nan = read_real_text("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ValueReading, TheConfigurationsWholeAndRealNumbers) {
  const std::vector<std::pair<Json, std::optional<long long>>> wholes = {
      {5, 5},
      {-5, -5},
      {0, 0},
      {5.0, 5},  // a real without a fraction is the same number
      {-0.0, 0},
      {9.2e18, 9200000000000000000LL},
      {kMax, kMax},
      {kMin, kMin},
      {5.7, no},
      {-5.5, no},
      {18446744073709551615ULL, no},  // beyond the signed range: refused, never wrapped
      {9223372036854775808ULL, no},
      {1e19, no},
      {kInf, no},
      {std::numeric_limits<double>::quiet_NaN(), no},
      {"5", no},
      {"1_000", no},
      {true, no},
      {nullptr, no},
      {Json::array({5}), no},
  };
  for (const auto& [value, want] : wholes) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(json_whole_number(value), want);
  }
  const std::vector<std::pair<Json, std::optional<double>>> reals = {
      {5, 5.0},    {1.5, 1.5}, {-0.25, -0.25}, {1e300, 1e300},
      {"1.5", no}, {true, no}, {nullptr, no},  {Json::object(), no},
  };
  for (const auto& [value, want] : reals) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(json_real_number(value), want);
  }
}

// The looser rule, which the browser section's stored numbers keep (browser_options_test reads it
// through the settings too).
TEST(ValueReading, TheLooserRuleOfStoredBrowserNumbers) {
  const std::vector<std::pair<Json, std::optional<long long>>> wholes = {
      {5, 5},
      {5.0, 5},
      {5.7, 5},  // cut toward zero
      {-5.7, -5},
      {"1_000", 1000},
      {" 010 ", 10},
      {"+7", 7},
      {true, 1},
      {false, 0},
      {18446744073709551615ULL, -1},  // wraps, as it always has
      {"5.0", no},
      {"0x10", no},
      {"1__0", no},
      {"_1", no},
      {"", no},
      {1e19, no},
      {nullptr, no},
  };
  for (const auto& [value, want] : wholes) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(loose_whole_number(value), want);
  }
  const std::vector<std::pair<Json, std::optional<double>>> reals = {
      {2, 2.0},      {1.5, 1.5},   {"1.5", 1.5}, {" 2 ", 2.0}, {true, 1.0}, {false, 0.0},
      {"1e1", 10.0}, {"0x10", no}, {"1,5", no},  {"", no},     {"big", no}, {nullptr, no},
  };
  for (const auto& [value, want] : reals) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(loose_real_number(value), want);
  }
}

// A locale whose decimal mark is a comma, built for this test alone into a folder of its own
// (LOCPATH), and made the process's numeric locale while it lives.
class CommaLocale {
 public:
  CommaLocale() {
    const std::string command = "localedef -i de_DE -f UTF-8 " + (dir_ / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  [[nodiscard]] bool active() const { return active_; }

 private:
  test::TempDir dir_;
  bool active_ = false;
};

TEST(ValueReading, NoReaderFollowsTheLocale) {
  const CommaLocale comma;
  ASSERT_TRUE(comma.active()) << "localedef could not build de_DE.UTF-8 (the locales package)";
  // The locale is in force: C's own reading now stops at the point.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);

  EXPECT_EQ(read_real_text("1.5"), 1.5);
  EXPECT_EQ(read_real_text("1,5"), no);
  EXPECT_EQ(loose_real_number(Json("2.25")), 2.25);
  EXPECT_EQ(loose_real_number(Json("2,25")), no);
  EXPECT_EQ(loose_whole_number(Json(" 1_000 ")), 1000);
  EXPECT_EQ(json_whole_number(Json(5.0)), 5);
  EXPECT_EQ(read_decimal("010"), 10);
  // The window's fields, read as Tcl reads them.
  EXPECT_EQ(read_tcl_whole_number("900.7"), 900);
  EXPECT_EQ(read_tcl_whole_number("1.5e3"), 1500);
  EXPECT_THROW((void)read_tcl_whole_number("900,7"), std::runtime_error);
}

}  // namespace
}  // namespace skimrook
