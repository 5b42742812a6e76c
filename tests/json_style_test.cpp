/*
 * Pins down the exact text that dump_json writes and what parse_json accepts, so a change in
 * layout, number form or escaping shows up as a failed comparison. Tables of cases drive most
 * tests: a value built in memory is written and compared byte for byte, and text is read and then
 * written again to check both directions together. The reader's tests cover its extensions (NaN,
 * infinities, lone surrogates), its limits and the std::runtime_error it throws for bad input. The
 * tests share no state and can run in any order.
 */
#include "json_style.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using skimrook::dump_json;
using skimrook::Json;
using skimrook::parse_json;

namespace {

// One value and its only accepted text; the text serves both as the writer's expected output and
// as the reader's input.
struct DocumentCase {
  const char* name;
  Json value;
  std::string text;
};

// Adds the members in list order, because the expected texts depend on it: {"b", 1} before {"a",
// "x"} must be written with b first, not sorted.
Json ordered(std::initializer_list<std::pair<std::string, Json>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

// The layout under test: two blanks per level, one member or element per line, and empty
// containers kept on one line as {} or [] even when nested.
TEST(JsonStyle, DocumentsHaveTheirExactText) {
  const std::vector<DocumentCase> cases = {
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"null", Json(nullptr), "null"},
      {"true", Json(true), "true"},
      {"false", Json(false), "false"},
      {"zero", Json(0), "0"},
      {"negative", Json(-42), "-42"},
      {"int64 min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"text", Json("hi"), "\"hi\""},
      {"flat object, insertion order kept", ordered({{"b", 1}, {"a", "x"}, {"c", nullptr}}),
       "{\n  \"b\": 1,\n  \"a\": \"x\",\n  \"c\": null\n}"},
      {"flat array", Json::array({1, 2.5, "x", false}), "[\n  1,\n  2.5,\n  \"x\",\n  false\n]"},
      {"nested with empty containers",
       ordered({{"a", Json::array({1, Json::object(), Json::array()})}, {"o", ordered({{"x", Json::array({true})}})}}),
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {},\n"
       "    []\n"
       "  ],\n"
       "  \"o\": {\n"
       "    \"x\": [\n"
       "      true\n"
       "    ]\n"
       "  }\n"
       "}"},
      {"array of arrays", Json::array({Json::array({1, Json::array({2})}), "x"}),
       "[\n  [\n    1,\n    [\n      2\n    ]\n  ],\n  \"x\"\n]"},
      {"keys are escaped like text", ordered({{"k\xC3\xA9\"y", 1.0}}), "{\n  \"k\\u00e9\\\"y\": 1.0\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(c.value), c.text) << c.name;
    // Reads the expected text rather than the writer's output, so the reader is checked on its own
    // input even when the comparison above has failed.
    const std::string again = dump_json(parse_json(c.text));
    EXPECT_EQ(again, c.text) << c.name << " (read back and written again)";
  }
}

// The cases sit on both sides of the switch between notations: 0.0001 is written plainly but
// 0.00001 as 1e-05, and 9999999999999998.0 plainly but 1e16 as 1e+16. Plain whole values keep ".0"
// so that they read back as reals, and an exponent has a sign and at least two digits.
TEST(JsonStyle, RealsUseShortestRoundTripDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {0.0001, "0.0001"},
      {0.00025, "0.00025"},
      {0.00001, "1e-05"},
      {1.23e-5, "1.23e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {-1.5e-300, "-1.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& [value, text] : cases) {
    // Comparing texts rather than numbers lets NaN be checked, which never equals itself, and
    // tells -0.0 from 0.0.
    EXPECT_EQ(dump_json(Json(value)), text);
  }
}

TEST(JsonStyle, RandomRealsReadBackBitForBit) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 100000; ++i) {
    // Random bits, not a random range, spread the values over all exponents and both signs,
    // subnormals included.
    const double d = std::bit_cast<double>(rng());
    // A NaN carries payload bits that the word NaN cannot hold, so it could not come back bit for
    // bit.
    if (std::isnan(d)) continue;
    const std::string text = dump_json(Json(d));
    const Json back = parse_json(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    // Compares bits because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

// Characters above U+FFFF become a surrogate pair: F0 9F 98 80 is U+1F600, less 0x10000 leaves
// 0xF600, whose upper ten bits give d83d and lower ten de00. DEL is escaped too, though it is
// ASCII, while the slash is not. The NUL case gives its length, since a plain C string would end
// before it.
TEST(JsonStyle, TextIsPureAsciiWithEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain ~ text", R"("plain ~ text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"\xF0\x90\x80\x80", R"("\ud800\udc00")"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(dump_json(Json(value)), text);
    EXPECT_EQ(parse_json(text).get<std::string>(), value) << text;
  }
}

// The first literal is split before the b because \xFFb would be taken as one longer hex escape.
TEST(JsonStyle, MalformedUtf8InMemoryIsWrittenAsReplacementCharacter) {
  // A stray byte must not stop a record from being written.
  EXPECT_EQ(dump_json(Json(std::string("a\xFF") + "b")), R"("a\ufffdb")");
  // C3 opens a two-byte sequence that the end of the text cuts off.
  EXPECT_EQ(dump_json(Json(std::string("\xC3"))), R"("\ufffd")");
  // C0 can never start a sequence and AF is then a stray continuation byte, so each is replaced by
  // itself: two bytes, two replacements.
  EXPECT_EQ(dump_json(Json(std::string("\xC0\xAF"))), R"("\ufffd\ufffd")");
}

// The spelling decides the kind of number: 2.0 and 1e2 are reals though their values are whole,
// and 1e2 is therefore written back as 100.0. The value of "big" is the largest unsigned 64-bit
// number, which would not fit a signed one.
TEST(JsonStyle, ReadingKeepsKeyOrderAndNumberKinds) {
  const Json j = parse_json(R"({"z": 1, "a": 2.0, "m": -3, "big": 18446744073709551615, "e": 1e2})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "big", "e"}));
  EXPECT_TRUE(j["z"].is_number_integer());
  EXPECT_TRUE(j["a"].is_number_float());
  EXPECT_EQ(j["m"].get<std::int64_t>(), -3);
  EXPECT_EQ(j["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(j["e"].is_number_float());
  EXPECT_EQ(dump_json(j),
            "{\n  \"z\": 1,\n  \"a\": 2.0,\n  \"m\": -3,\n  \"big\": 18446744073709551615,\n  \"e\": 100.0\n}");
}

// The second "a" overwrites the value in the slot made by the first, so a stays ahead of b.
TEST(JsonStyle, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(dump_json(parse_json(R"({"a": 1, "b": 2, "a": 3})")), "{\n  \"a\": 3,\n  \"b\": 2\n}");
}

TEST(JsonStyle, ReaderAcceptsNanAndInfinities) {
  const Json j = parse_json(" [NaN, Infinity, -Infinity, 1]\n");
  ASSERT_EQ(j.size(), 4u);
  EXPECT_TRUE(std::isnan(j[0].get<double>()));
  EXPECT_EQ(j[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(j[2].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(dump_json(j), "[\n  NaN,\n  Infinity,\n  -Infinity,\n  1\n]");
  EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));
}

TEST(JsonStyle, ReaderRejectsWhatIsNotJson) {
  struct Case {
    const char* name;
    std::string text;
    // A fragment that the error's message must contain, so that a case cannot pass by failing for
    // another reason.
    const char* message_part;
  };
  // Bad UTF-8 inside a text has a message of its own, while the same kind of byte outside a text
  // is plain invalid JSON. The NUL case passes its length of 4, so the bytes after {} reach the
  // reader.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"invalid byte in text", "\"a\xFF\"", "not valid UTF-8"},
      {"overlong encoding", "\"\xC0\xAF\"", "not valid UTF-8"},
      {"truncated sequence", "\"\xE2\x82\"", "not valid UTF-8"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "not valid UTF-8"},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", "not valid UTF-8"},
      {"invalid byte outside text", "\xFF", "invalid JSON"},
      {"truncated object", "{\"a\": 1", "invalid JSON"},
      {"truncated array", "[1,", "invalid JSON"},
      {"truncated text", "\"abc", "invalid JSON"},
      {"trailing garbage", "{} x", "invalid JSON"},
      {"two documents", "{}{}", "invalid JSON"},
      {"two numbers", "1 2", "invalid JSON"},
      {"NUL after document", std::string("{}\0x", 4), "NUL"},
      {"empty", "", "invalid JSON"},
      {"only blanks", " \n ", "invalid JSON"},
      {"single quotes", "{'a': 1}", "invalid JSON"},
      {"trailing comma", "[1,]", "invalid JSON"},
      {"comment", "// x\n{}", "invalid JSON"},
      {"raw control character in text", "\"a\nb\"", "invalid JSON"},
      {"Inf is not a word of the format", "Inf", "invalid JSON"},
      {"-Inf is not a word of the format", "[-Inf]", "invalid JSON"},
      {"-NaN is not a word of the format", "-NaN", "invalid JSON"},
      {"lower-case nan", "nan", "invalid JSON"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_json(c.text);
      // Reached only when the reader did not throw. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// Here only the type of the exception counts, not its message.
TEST(JsonStyle, ReaderRejectsMoreCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"leading zero", "01"},
      {"lone minus", "-"},
      {"missing fraction digits", "1."},
      {"missing exponent digits", "1e+"},
      {"plus sign", "+1"},
      {"hexadecimal", "0x10"},
      {"short unicode escape", R"("\u12")"},
      {"short unicode escape after a high surrogate", R"("\ud800\u12")"},
      {"unknown escape", R"("\x41")"},
      {"unquoted key", "{a: 1}"},
      {"missing colon", R"({"a" 1})"},
      {"missing comma", "[1 2]"},
      {"object closed by bracket", R"({"a": 1])"},
      {"truncated word", "tru"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_THROW((void)parse_json(text), std::runtime_error) << name;
  }
}

TEST(JsonStyle, ReaderNumberEdges) {
  EXPECT_TRUE(parse_json("-9223372036854775808").is_number_integer());
  EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // Whole numbers beyond 64 bits become reals, like any reader of the format does.
  EXPECT_TRUE(parse_json("18446744073709551616").is_number_float());
  // One below the smallest signed 64-bit value, as the number above is one past the largest
  // unsigned one.
  EXPECT_TRUE(parse_json("-9223372036854775809").is_number_float());
  // This is 2 to the power 64, which a double holds exactly, so the comparison needs no tolerance.
  EXPECT_EQ(parse_json("18446744073709551616").get<double>(), 18446744073709551616.0);
  // Numbers too small for a double read as a zero of the right sign, however long the exponent.
  EXPECT_EQ(dump_json(parse_json("[1e-400, -1e-400, 1e-339741373, 0.0e99999999999999999999]")),
            "[\n  0.0,\n  -0.0,\n  0.0,\n  0.0\n]");
  // The 1 stands in decimal place 501 and the exponent moves it back by 501, giving exactly 1.
  // Neither the long run of zeros nor the exponent may be judged alone.
  EXPECT_EQ(parse_json("0." + std::string(500, '0') + "1e501").get<double>(), 1.0);
  // Just below the smallest normal double, where rounding passes into the subnormals.
  EXPECT_EQ(parse_json("2.2250738585072011e-308").get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ(parse_json("4.9406564584124654e-324").get<double>(), std::numeric_limits<double>::denorm_min());
  // Hex digits are accepted in either case, and the escaped pair is joined into one four-byte
  // character.
  EXPECT_EQ(parse_json("[\"\\u00E9\\uD83D\\uDE00\"]")[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  // A lone low surrogate read from a file is written back as it came.
  EXPECT_EQ(dump_json(parse_json(R"("a\udc00b")")), R"("a\udc00b")");
}

// Valid JSON that other programs write: hand-edited settings files must not stop the start.
TEST(JsonStyle, ReaderAcceptsNumbersBeyondDoublesAndLoneSurrogates) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, double>> numbers = {
      {"1E400", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e+99999999999999999999", inf},
      {"1" + std::string(400, '0'), inf},
      {"-1" + std::string(400, '0') + ".5", -inf},
  };
  for (const auto& [text, expected] : numbers) {
    const Json j = parse_json(text);
    // Holds even for the case of 1 and 400 zeros, which has neither point nor exponent.
    ASSERT_TRUE(j.is_number_float()) << text;
    EXPECT_EQ(j.get<double>(), expected) << text;
    // Read back from what the writer makes of it: the same value.
    EXPECT_EQ(parse_json(dump_json(j)).get<double>(), expected) << text;
  }
  EXPECT_EQ(dump_json(parse_json("[1E400, -1e400]")), "[\n  Infinity,\n  -Infinity\n]");

  // Lone surrogates are kept and written back as the same escapes; a proper pair still joins.
  const std::vector<std::pair<std::string, std::string>> strings = {
      {R"("\ud800")", R"("\ud800")"},
      {R"("\uD800x")", R"("\ud800x")"},
      {R"("\ud800\ud800")", R"("\ud800\ud800")"},
      {R"("\udbff\u0041")", R"("\udbffA")"},
      {R"("\ud800\ud800\udc00")", R"("\ud800\ud800\udc00")"},
      {R"("\udc00\ud800")", R"("\udc00\ud800")"},
      {R"("\ud800\n")", R"("\ud800\n")"},
  };
  for (const auto& [text, written] : strings) {
    EXPECT_EQ(dump_json(parse_json(text)), written) << text;
  }
  EXPECT_EQ(parse_json(R"("\ud800\ud800\udc00")").get<std::string>(), "\xED\xA0\x80\xF0\x90\x80\x80");
}

// The limit is exact: 1000 levels pass and 1001 fail. The unclosed inputs must report the nesting
// and not the missing brackets, so the depth has to be checked on the way in, before recursion
// could exhaust the stack.
TEST(JsonStyle, DeepNestingIsAnErrorNotACrash) {
  // Written again as well, so the writer must cope with every depth the reader lets through.
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_NO_THROW((void)dump_json(parse_json(deep_ok)));
  for (const std::string& text : {std::string(1001, '[') + std::string(1001, ']'), std::string(1'000'000, '['),
                                  "{\"a\": " + std::string(200'000, '[')}) {
    try {
      (void)parse_json(text);
      ADD_FAILURE() << "accepted nesting of " << text.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 1000"), std::string::npos) << e.what();
    }
  }
}

// Callers that want a line break at the end have to add it themselves. The input mixes nested and
// empty containers, where a blank before a line break would most easily slip in.
TEST(JsonStyle, NoFinalLineBreakAndNoTrailingBlanks) {
  const Json j = parse_json(R"({"a": {"b": [1, {"c": ""}]}, "d": []})");
  const std::string text = dump_json(j);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find(" \n"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
