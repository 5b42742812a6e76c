#pragma once
// A run's journal: one JSON line per event the run must not lose in a crash, appended and flushed
// to the disk before the run goes on. Whatever the journal holds happened; whatever it lacks did
// not, as far as a resumed run is concerned.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_style.h"
#include "output_folder.h"
#include "unique_fd.h"

namespace skimrook {

class JournalFile {
 public:
  // Creates `name` in `folder`, which must not exist yet. Throws std::runtime_error naming the
  // file when it cannot be made.
  static JournalFile create(const OutputFolder& folder, std::string_view name);
  // Opens the journal `name` in `folder` to go on appending to it. A last line cut short by a
  // crash (no line feed) is cut off first, so that the next line starts on a line of its own.
  // Throws std::runtime_error naming the file when it cannot be opened, or when its run still
  // holds it (a journal is locked, flock, for as long as its run's process lives).
  static JournalFile reopen(const OutputFolder& folder, std::string_view name);

  JournalFile() = default;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool is_open() const { return fd_.get() >= 0; }

  // Appends `line` (one JSON value, written on one line) and waits until it is on the disk.
  // Throws FileWriteError when it cannot be written; a piece written halfway is taken back.
  void append(const Json& line);

 private:
  JournalFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path folder)
      : fd_(std::move(fd)), path_(std::move(path)), folder_(std::move(folder)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path folder_;
};

// Whether the run of the journal at `path` still goes on in a process that holds it.
[[nodiscard]] bool journal_in_use(const std::filesystem::path& path);

// The journal's name beside a run log: run_<id>.json -> run_<id>.journal.
[[nodiscard]] std::filesystem::path journal_path_of_log(const std::filesystem::path& log);

// The lines of a journal, read back: every whole line that is a JSON object, in order. A last line
// cut short by a crash is left out and counted in `torn`. `error` says why the file could not be
// read (then `lines` is empty).
struct JournalLines {
  std::vector<Json> lines;
  bool torn = false;
  std::string error;
};
[[nodiscard]] JournalLines read_journal(const std::filesystem::path& path);

}  // namespace skimrook
