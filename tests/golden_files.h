#pragma once
// Golden files: expected outputs kept as files under tests/golden/, compared byte for byte. With
// SKIMROOK_UPDATE_GOLDEN=1 in the environment the tests write what the code gives now as the new
// golden files instead of comparing; inspect them before committing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "test_fixtures.h"

namespace skimrook::test {

inline const std::filesystem::path kGoldenRoot = std::filesystem::path(SKIMROOK_SOURCE_DIR) / "tests" / "golden";

inline bool updating_goldens() {
  const char* value = std::getenv("SKIMROOK_UPDATE_GOLDEN");
  return value != nullptr && std::string(value) == "1";
}

// The lines of `text`; a last line without a line break is marked so.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "\\ (no line break at the end)");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The first place two texts differ, as a unified-diff-like hunk: three lines of context around
// it, the golden lines marked "-" and the actual ones "+" (at most 20 of each).
inline std::string first_difference(const std::string& golden, const std::string& actual) {
  const auto want = split_lines(golden);
  const auto got = split_lines(actual);
  std::size_t first = 0;
  while (first < want.size() && first < got.size() && want[first] == got[first]) ++first;
  // The differing stretch ends where the common ending of both texts begins.
  std::size_t want_end = want.size();
  std::size_t got_end = got.size();
  while (want_end > first && got_end > first && want[want_end - 1] == got[got_end - 1]) {
    --want_end;
    --got_end;
  }
  constexpr std::size_t kContext = 3;
  constexpr std::size_t kMost = 20;
  const std::size_t from = first > kContext ? first - kContext : 0;
  std::string out = "@@ -" + std::to_string(from + 1) + " +" + std::to_string(from + 1) + " @@\n";
  for (std::size_t i = from; i < first; ++i) out += " " + want[i] + "\n";
  for (std::size_t i = first; i < want_end && i < first + kMost; ++i) out += "-" + want[i] + "\n";
  if (want_end > first + kMost) out += "-... (" + std::to_string(want_end - first - kMost) + " more)\n";
  for (std::size_t i = first; i < got_end && i < first + kMost; ++i) out += "+" + got[i] + "\n";
  if (got_end > first + kMost) out += "+... (" + std::to_string(got_end - first - kMost) + " more)\n";
  for (std::size_t i = want_end; i < want.size() && i < want_end + kContext; ++i) out += " " + want[i] + "\n";
  return out;
}

// Compares `actual` with the golden file `case_name`/`file`, or writes it there when updating.
inline void check_golden(const std::string& case_name, const std::string& file, const std::string& actual) {
  const std::filesystem::path golden = kGoldenRoot / case_name / file;
  if (updating_goldens()) {
    std::filesystem::create_directories(golden.parent_path());
    test::write_text(golden, actual);
    std::cout << "golden file written: " << golden.string() << std::endl;
    return;
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(golden))
      << golden << " is missing; run with SKIMROOK_UPDATE_GOLDEN=1 to write it from the code as it is now";
  const std::string expected = test::read_text(golden);
  if (expected != actual) {
    ADD_FAILURE() << "differs from " << golden << "\n--- golden\n+++ actual\n" << first_difference(expected, actual);
  }
}

}  // namespace skimrook::test
