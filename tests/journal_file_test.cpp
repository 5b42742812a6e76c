// The run's journal file: lines appended one by one, each in the file as soon as append returns,
// read back whole; a last line cut short by a crash left out, and cut off when the journal is
// opened again to go on.

#include "journal_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_fixtures.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(JournalFile, EachLineIsInTheFileWhenAppendReturns) {
  const TempDir dir;
  const OutputFolder folder(dir.path());
  JournalFile journal = JournalFile::create(folder, "run_x.journal");
  const std::vector<Json> lines = {
      Json{{"journal", "start"}, {"run_id", "x"}, {"config", Json{{"tor", Json{{"enabled", false}}}}}},
      Json{{"journal", "page"}, {"number", 1}, {"title", "line\nbreak \u00e9"}, {"ratio", 0.5}},
      Json{{"journal", "end"}, {"stopped", false}},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    journal.append(lines[i]);
    // Read by another descriptor, as a resumed run would after a crash: nothing waits in a buffer.
    const JournalLines read = read_journal(dir.path() / "run_x.journal");
    EXPECT_EQ(read.error, "");
    EXPECT_FALSE(read.torn);
    ASSERT_EQ(read.lines.size(), i + 1);
    EXPECT_EQ(read.lines[i], lines[i]);
  }
  // One line per event, each ending in a line feed.
  const std::string text = read_text(dir.path() / "run_x.journal");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(JournalFile, AJournalIsNeverMadeOverAnExistingFile) {
  const TempDir dir;
  write_text(dir.path() / "run_x.journal", "someone else's\n");
  const OutputFolder folder(dir.path());
  EXPECT_THROW((void)JournalFile::create(folder, "run_x.journal"), std::runtime_error);
  EXPECT_EQ(read_text(dir.path() / "run_x.journal"), "someone else's\n");
}

TEST(JournalFile, ReadingBackLeavesOutWhatWasNotWrittenWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t lines;
    bool torn;
  };
  const Case cases[] = {
      {"empty", "", 0, false},
      {"whole lines", "{\"a\": 1}\n{\"b\": 2}\n", 2, false},
      {"a last line cut short", "{\"a\": 1}\n{\"b\": ", 1, true},
      {"a line that is not JSON", "{\"a\": 1}\nnot json\n{\"c\": 3}\n", 2, false},
      {"a line that is not an object", "[1, 2]\n{\"c\": 3}\n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_text(dir.path() / "j", c.text);
    const JournalLines read = read_journal(dir.path() / "j");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.lines.size(), c.lines);
    EXPECT_EQ(read.torn, c.torn);
  }
  const JournalLines missing = read_journal("/nonexistent/run_x.journal");
  EXPECT_NE(missing.error, "");
}

TEST(JournalFile, GoingOnCutsOffALineCutShortAndAppendsAfterTheWholeOnes) {
  const TempDir dir;
  write_text(dir.path() / "run_x.journal", "{\"journal\": \"start\"}\n{\"journal\": \"pa");
  const OutputFolder folder(dir.path());
  JournalFile journal = JournalFile::reopen(folder, "run_x.journal");
  journal.append(Json{{"journal", "resume"}});
  EXPECT_EQ(read_text(dir.path() / "run_x.journal"), "{\"journal\": \"start\"}\n{\"journal\": \"resume\"}\n");
  EXPECT_THROW((void)JournalFile::reopen(folder, "missing.journal"), std::runtime_error);
}

TEST(JournalFile, AJournalInUseCannotBeTakenOver) {
  const TempDir dir;
  const OutputFolder folder(dir.path());
  {
    const JournalFile running = JournalFile::create(folder, "run_x.journal");
    EXPECT_TRUE(journal_in_use(dir.path() / "run_x.journal"));
    EXPECT_THROW((void)JournalFile::reopen(folder, "run_x.journal"), std::runtime_error);
  }
  // Once its run is gone (even killed), the journal is free to go on with.
  EXPECT_FALSE(journal_in_use(dir.path() / "run_x.journal"));
  EXPECT_NO_THROW((void)JournalFile::reopen(folder, "run_x.journal"));
}

TEST(JournalFile, TheJournalSitsBesideItsLog) {
  EXPECT_EQ(journal_path_of_log("/b/logs/run_2026-01-02_030405.json"),
            fs::path("/b/logs/run_2026-01-02_030405.journal"));
}

}  // namespace
}  // namespace skimrook
