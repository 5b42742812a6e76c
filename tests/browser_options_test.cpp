// The browser section read into BrowserOptions: each kind of setting's rule, the defaults against
// the first-start file, and the JSON form that crosses to the capture child.

#include "browser_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "config_manager.h"
#include "json_style.h"

namespace skimrook {
namespace {

// What reading one value should give: the value, or the reason it cannot be read.
template <typename T>
using Expected = std::variant<T, std::string>;

template <typename T>
void expect_setting(const Setting<T>& got, const Expected<T>& want) {
  if (const auto* reason = std::get_if<std::string>(&want)) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), *reason);
    try {
      (void)got.value();
      ADD_FAILURE() << "value() did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), *reason);
    }
  } else {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), std::get<T>(want));
  }
}

BrowserOptions with(const char* key, const Json& value) { return parse_browser_options(Json{{key, value}}); }

TEST(BrowserOptions, WholeNumbersKeepTheFilesRule) {
  const std::string bad = "Browser setting settle_delay_ms is not a whole number: ";
  struct Case {
    Json value;
    Expected<long long> want;
  };
  const std::vector<Case> cases = {
      {5, 5LL},
      {-3, -3LL},
      {5.7, 5LL},  // a real is cut toward zero, as stored files may rely on
      {-5.7, -5LL},
      {"1_000", 1000LL},  // '_' between digits
      {" 42 ", 42LL},
      {"+7", 7LL},
      {"-7", -7LL},
      {true, 1LL},
      {false, 0LL},
      {18446744073709551615ULL, -1LL},  // beyond the signed range: wraps, as it always has
      {"1__0", bad + "1__0"},
      {"_1", bad + "_1"},
      {"1_", bad + "1_"},
      {"12px", bad + "12px"},
      {"5.0", bad + "5.0"},
      {"", bad},
      {"99999999999999999999", bad + "99999999999999999999"},
      {1e19, bad + "1e+19"},
      {nullptr, bad + "null"},
      {Json::array({1}), bad + "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    expect_setting(with("settle_delay_ms", c.value).settle_delay_ms, c.want);
  }
}

TEST(BrowserOptions, ScaleFlagsUserAgentAndWaitUntilKeepTheirRules) {
  const std::string not_number = "Browser setting device_scale_factor is not a number: ";
  const std::vector<std::pair<Json, Expected<double>>> scales = {
      {2, 2.0},
      {1.5, 1.5},
      {"1.5", 1.5},
      {" 2 ", 2.0},
      {true, 1.0},
      {false, 0.0},
      {"1e1", 10.0},
      {"0x10", not_number + "0x10"},
      {"", not_number},
      {"big", not_number + "big"},
      {nullptr, not_number + "null"},
  };
  for (const auto& [value, want] : scales) {
    SCOPED_TRACE(value.dump());
    expect_setting(with("device_scale_factor", value).device_scale_factor, want);
  }

  // Flags follow setting_truth: a non-empty text is true, even "false".
  const std::vector<std::pair<Json, bool>> flags = {
      {true, true},
      {false, false},
      {"false", true},
      {"", false},
      {0, false},
      {2, true},
      {nullptr, false},
      {Json::array(), false},
      {Json::object({{"a", 1}}), true},
  };
  for (const auto& [value, want] : flags) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(with("headless", value).headless, want);
    EXPECT_EQ(with("ignore_https_errors", value).ignore_https_errors, want);
  }

  using Agent = std::optional<std::string>;
  const std::string not_text = "Browser setting user_agent is not a text: ";
  const std::vector<std::pair<Json, Expected<Agent>>> agents = {
      {"UA/1", Agent("UA/1")},
      {"", Agent()},
      {nullptr, Agent()},
      {false, Agent()},
      {0, Agent()},
      {5, not_text + "5"},
      {true, not_text + "true"},
      {Json::array({"a"}), not_text + "[\"a\"]"},
  };
  for (const auto& [value, want] : agents) {
    SCOPED_TRACE(value.dump());
    expect_setting(with("user_agent", value).user_agent, want);
  }

  const std::string not_known =
      "Browser setting wait_until must be one of load, domcontentloaded, networkidle, commit; got ";
  const std::vector<std::pair<Json, Expected<WaitUntil>>> waits = {
      {"networkidle", WaitUntil::networkidle},
      {"load", WaitUntil::load},
      {"domcontentloaded", WaitUntil::domcontentloaded},
      {"commit", WaitUntil::commit},
      {"LOAD", not_known + "LOAD"},
      {" load", not_known + " load"},
      {5, not_known + "5"},
      {nullptr, not_known + "null"},
  };
  for (const auto& [value, want] : waits) {
    SCOPED_TRACE(value.dump());
    expect_setting(with("wait_until", value).wait_until, want);
  }
}

// A missing key, or a section that is no object, takes the defaults, and they are the first-start
// file's (which also names a user agent). Keys the capture does not read are left alone.
TEST(BrowserOptions, DefaultsAreTheFirstStartFilesAndUnknownKeysAreLeftAlone) {
  EXPECT_EQ(parse_browser_options(Json::object()), BrowserOptions{});
  EXPECT_EQ(parse_browser_options(Json::array({1})), BrowserOptions{});
  EXPECT_EQ(parse_browser_options(nullptr), BrowserOptions{});
  EXPECT_EQ(parse_browser_options(Json{{"launch_ahead", "x"}, {"parallel_captures", "y"}}), BrowserOptions{});

  const Json section = default_config()["browser"];
  BrowserOptions want;
  want.user_agent = std::optional<std::string>(section["user_agent"].get<std::string>());
  EXPECT_EQ(parse_browser_options(section), want);
}

// The options cross to the capture child and come back the same, settings that cannot be read
// with their reasons, whatever the JSON text in between.
TEST(BrowserOptions, CrossToTheCaptureChildUnchanged) {
  BrowserOptions changed;
  changed.headless = false;
  changed.viewport_width = 800;
  changed.min_height = 600;
  changed.user_agent = std::optional<std::string>("Agent \xC3\xA9");
  changed.ignore_https_errors = false;
  changed.device_scale_factor = 2.5;
  changed.timeout_ms = 5000;
  changed.wait_until = WaitUntil::commit;
  changed.settle_delay_ms = 0;
  changed.scroll_step_px = 400;
  changed.scroll_delay_ms = 0;
  changed.max_height = 3000;

  BrowserOptions unreadable = parse_browser_options(Json{{"viewport_width", "wide"},
                                                         {"device_scale_factor", "big"},
                                                         {"wait_until", "whenever"},
                                                         {"user_agent", 5},
                                                         {"settle_delay_ms", "soon"}});
  ASSERT_FALSE(unreadable.settle_delay_ms.ok());

  BrowserOptions infinite;
  infinite.device_scale_factor = std::numeric_limits<double>::infinity();

  for (const BrowserOptions& options : {BrowserOptions{}, changed, unreadable, infinite}) {
    const Json sent = options;
    const BrowserOptions back = parse_json(dump_json(sent)).get<BrowserOptions>();
    EXPECT_EQ(back, options) << dump_json(sent);
  }
  EXPECT_EQ(Json(BrowserOptions{})["settings"]["wait_until"], "networkidle");
  EXPECT_FALSE(Json(BrowserOptions{}).contains("unreadable"));
  EXPECT_EQ(Json(unreadable)["unreadable"]["settle_delay_ms"],
            "Browser setting settle_delay_ms is not a whole number: soon");
  // A request without the options reads as the defaults.
  EXPECT_EQ(Json::object().get<BrowserOptions>(), BrowserOptions{});
}

// One rule of truth for every flag of the file (the run's and the capture's).
TEST(SettingTruth, FollowsTheFilesRule) {
  const std::vector<std::pair<Json, bool>> cases = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {-1, true},
      {18446744073709551615ULL, true},
      {0.0, false},
      {-0.0, false},
      {0.5, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {"", false},
      {"0", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(setting_truth(value), want);
  }
}

}  // namespace
}  // namespace skimrook
