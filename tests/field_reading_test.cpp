// The window's fields are read as Tcl reads them (tcl_number.h): checked against the real Tcl 8.6
// library over a table of chosen texts plus a generated corpus, compared with
// Tcl_GetWideIntFromObj / Tcl_GetDoubleFromObj / Tcl_GetBoolean.

#include "field_reading.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace skimrook {
namespace {

struct Reading {
  bool ok = false;
  long long value = 0;
  std::string message;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  return r.ok ? os << "ok " << r.value : os << "error: " << r.message;
}

constexpr const char* kTooLarge = "integer value too large to represent";

class TclOracle {
 public:
  TclOracle() {
    Tcl_FindExecutable(nullptr);
    interp_ = Tcl_CreateInterp();
  }
  ~TclOracle() { Tcl_DeleteInterp(interp_); }

  // Tcl's integer reading, then its real reading cut toward zero. Where Tcl would wrap a magnitude
  // beyond the signed 64-bit range (or the real is infinite or too large), the field reading fails
  // with Tcl's own "too large" message instead.
  Reading whole(const std::string& text) {
    Tcl_Obj* obj = Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
    Tcl_IncrRefCount(obj);
    Tcl_WideInt wide = 0;
    Reading out;
    if (Tcl_GetWideIntFromObj(interp_, obj, &wide) == TCL_OK) {
      Tcl_SetVar2Ex(interp_, "x", nullptr, obj, 0);
      Tcl_Eval(interp_, "expr {$x >= -9223372036854775808 && $x <= 9223372036854775807}");
      out = std::string(Tcl_GetStringResult(interp_)) == "1" ? Reading{true, static_cast<long long>(wide), ""}
                                                             : Reading{false, 0, kTooLarge};
      Tcl_DecrRefCount(obj);
      return out;
    }
    Tcl_DecrRefCount(obj);
    obj = Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
    Tcl_IncrRefCount(obj);
    double real = 0;
    if (Tcl_GetDoubleFromObj(interp_, obj, &real) == TCL_OK) {
      const double cut = std::trunc(real);
      out = cut >= -9223372036854775808.0 && cut < 9223372036854775808.0
                ? Reading{true, static_cast<long long>(cut), ""}
                : Reading{false, 0, kTooLarge};
    } else {
      out = Reading{false, 0, Tcl_GetStringResult(interp_)};
    }
    Tcl_DecrRefCount(obj);
    return out;
  }

  Reading boolean(const std::string& text) {
    int value = 0;
    if (Tcl_GetBoolean(interp_, text.c_str(), &value) == TCL_OK) return {true, value, ""};
    return {false, 0, Tcl_GetStringResult(interp_)};
  }

 private:
  Tcl_Interp* interp_;
};

Reading ours_whole(const std::string& text) {
  try {
    return {true, read_tcl_whole_number(text), ""};
  } catch (const std::runtime_error& e) {
    return {false, 0, e.what()};
  }
}

Reading ours_boolean(const std::string& text) {
  try {
    return {true, read_tcl_boolean(text) ? 1 : 0, ""};
  } catch (const std::runtime_error& e) {
    return {false, 0, e.what()};
  }
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

struct WholeCase {
  std::string text;
  Reading expected;
};

TEST(FieldReading, WholeNumberTableMatchesTcl) {
  const std::vector<WholeCase> cases = {
      {"25", {true, 25, ""}},
      {"010", {true, 8, ""}},
      {"08", {false, 0, "expected floating-point number but got \"08\" (looks like invalid octal number)"}},
      {" 12 ", {true, 12, ""}},
      {"\t\v12\f\r\n", {true, 12, ""}},
      {"-0x1f", {true, -31, ""}},
      {"0X1F", {true, 31, ""}},
      {"0b101", {true, 5, ""}},
      {"0o17", {true, 15, ""}},
      {"0o8", {false, 0, "expected floating-point number but got \"0o8\""}},
      {"900.7", {true, 900, ""}},
      {"5.0", {true, 5, ""}},
      {"5.7", {true, 5, ""}},
      {"-0", {true, 0, ""}},
      {"0x7fffffffffffffff", {true, INT64_MAX, ""}},
      {"-900.7", {true, -900, ""}},
      {"1e3", {true, 1000, ""}},
      {"08.5", {true, 8, ""}},
      {".5", {true, 0, ""}},
      {"5.", {true, 5, ""}},
      {"abc", {false, 0, "expected floating-point number but got \"abc\""}},
      {"", {false, 0, "expected floating-point number but got \"\""}},
      {"   ", {false, 0, "expected floating-point number but got \"   \""}},
      {"+5", {true, 5, ""}},
      {"- 5", {false, 0, "expected floating-point number but got \"- 5\""}},
      {"1_000", {false, 0, "expected floating-point number but got \"1_000\""}},
      {"0d10", {false, 0, "expected floating-point number but got \"0d10\""}},
      {"0x", {false, 0, "expected floating-point number but got \"0x\""}},
      {"1e", {false, 0, "expected floating-point number but got \"1e\""}},
      {"0089x", {false, 0, "expected floating-point number but got \"0089x\" (looks like invalid octal number)"}},
      {"12\xc2\xa0", {false, 0, "expected floating-point number but got \"12\xc2\xa0\""}},  // no-break space
      {"nan", {false, 0, "floating point value is Not a Number"}},
      {"NaN(7ff)", {false, 0, "floating point value is Not a Number"}},
      {"inf", {false, 0, kTooLarge}},
      {"-Infinity", {false, 0, kTooLarge}},
      {"1e400", {false, 0, kTooLarge}},
      {"9223372036854775807", {true, INT64_MAX, ""}},
      {"-9223372036854775808", {true, INT64_MIN, ""}},
      {"9223372036854775808", {false, 0, kTooLarge}},
      {"18446744073709551615", {false, 0, kTooLarge}},
      {"18446744073709551616", {false, 0, kTooLarge}},
      {"9.2e18", {true, 9200000000000000000LL, ""}},
      {std::string(60, 'a'), {false, 0, "expected floating-point number but got \"" + std::string(50, 'a') + "\""}},
      // The quoted text is cut at 50 bytes, backed up to a character boundary.
      {"a" + repeat("\xc3\xa9", 30),
       {false, 0, "expected floating-point number but got \"a" + repeat("\xc3\xa9", 24) + "\""}},
  };
  TclOracle tcl;
  for (const auto& c : cases) {
    SCOPED_TRACE("text [" + c.text + "]");
    EXPECT_EQ(ours_whole(c.text), c.expected);
    EXPECT_EQ(tcl.whole(c.text), c.expected) << "the table disagrees with Tcl itself";
  }
}

TEST(FieldReading, BooleanTableMatchesTcl) {
  const std::vector<WholeCase> cases = {
      {"1", {true, 1, ""}},
      {"0", {true, 0, ""}},
      {"yes", {true, 1, ""}},
      {"No", {true, 0, ""}},
      {"TRUE", {true, 1, ""}},
      {"f", {true, 0, ""}},
      {"tru", {true, 1, ""}},
      {"on", {true, 1, ""}},
      {"of", {true, 0, ""}},
      {"o", {false, 0, "expected boolean value but got \"o\""}},
      {"maybe", {false, 0, "expected boolean value but got \"maybe\""}},
      {"2", {false, 0, "expected boolean value but got \"2\""}},
      {"01", {false, 0, "expected boolean value but got \"01\""}},
      {" 1", {false, 0, "expected boolean value but got \" 1\""}},
      {"", {false, 0, "expected boolean value but got \"\""}},
      {"falsey", {false, 0, "expected boolean value but got \"falsey\""}},
  };
  TclOracle tcl;
  for (const auto& c : cases) {
    SCOPED_TRACE("text [" + c.text + "]");
    EXPECT_EQ(ours_boolean(c.text), c.expected);
    EXPECT_EQ(tcl.boolean(c.text), c.expected) << "the table disagrees with Tcl itself";
  }
}

// Short random texts over the characters that steer Tcl's number lexer, plus multi-byte
// characters for the message cut; every reading must equal Tcl's.
TEST(FieldReading, GeneratedCorpusMatchesTcl) {
  const std::vector<std::string> units = {
      "0",  "1",    "7", "8", "9", ".", "e", "E", "+", "-", "x", "X", "o", "O", "b", "B", " ",        "\t",
      "\v", "\x1c", "i", "n", "f", "I", "N", "a", "t", "y", "l", "s", "u", "(", ")", "_", "\xc3\xa9", "\xe2\x82\xac"};
  std::mt19937 rng(20240611);
  TclOracle tcl;
  int mismatches = 0;
  for (int i = 0; i < 60000 && mismatches < 10; ++i) {
    std::string text;
    const int length = static_cast<int>(rng() % 10);
    for (int k = 0; k < length; ++k) text += units[rng() % units.size()];
    const Reading tcl_whole = tcl.whole(text);
    const Reading our_whole = ours_whole(text);
    if (!(tcl_whole == our_whole)) {
      ++mismatches;
      ADD_FAILURE() << "whole [" << text << "]: Tcl " << tcl_whole << ", ours " << our_whole;
    }
    const Reading tcl_bool = tcl.boolean(text);
    const Reading our_bool = ours_boolean(text);
    if (!(tcl_bool == our_bool)) {
      ++mismatches;
      ADD_FAILURE() << "boolean [" << text << "]: Tcl " << tcl_bool << ", ours " << our_bool;
    }
  }
  // Long texts: the 50-byte cut of the quoted text in the message.
  for (int i = 0; i < 20000 && mismatches < 10; ++i) {
    std::string text;
    const int length = 40 + static_cast<int>(rng() % 30);
    for (int k = 0; k < length; ++k) text += units[rng() % units.size()];
    if (!(tcl.whole(text) == ours_whole(text)) || !(tcl.boolean(text) == ours_boolean(text))) {
      ++mismatches;
      ADD_FAILURE() << "long text [" << text << "]: Tcl " << tcl.whole(text) << ", ours " << ours_whole(text);
    }
  }
}

TEST(FieldMirror, ReadsTextsBooleansAndWholeNumbers) {
  FieldMirror mirror;
  mirror.set("max_pages_var", " 010 ");
  mirror.set("rotate_var", "1");
  mirror.set("proxy_enabled_var", "maybe");
  EXPECT_EQ(mirror.text("max_pages_var"), " 010 ");
  EXPECT_EQ(mirror.text("unknown_var"), "");
  EXPECT_EQ(mirror.whole("max_pages_var"), 8);
  EXPECT_TRUE(mirror.boolean("rotate_var"));
  EXPECT_FALSE(mirror.boolean("proxy_enabled_var"));  // not a boolean: off, never an exception
  EXPECT_FALSE(mirror.boolean("unknown_var"));
  mirror.set("max_pages_var", "abc");
  EXPECT_THROW((void)mirror.whole("max_pages_var"), std::runtime_error);
}

TEST(FieldMirror, ConcurrentWritesAndReadsAreSafe) {
  FieldMirror mirror;
  mirror.set("width_var", "0");
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) mirror.set("width_var", std::to_string(i));
  });
  long long last = 0;
  for (int i = 0; i < 20000; ++i) {
    const long long now = mirror.whole("width_var");
    EXPECT_GE(now, last);  // a reader never sees an older value after a newer one
    last = now;
  }
  writer.join();
  EXPECT_EQ(mirror.whole("width_var"), 20000);
}

}  // namespace
}  // namespace skimrook
