#pragma once
// Writing into the run's output folders without ever replacing a file that is already there and
// without following a symbolic link that someone planted in them. A folder is opened once and
// checked to be a real folder; every file is then made relative to it, first under a temporary
// name, and moved to its final name only when it is complete.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace skimrook {

// One output folder, open for the writes of a run.
class OutputFolder {
 public:
  // Opens `path`, which must exist and be a folder whose own name is not a symbolic link.
  // Throws std::runtime_error naming the folder otherwise.
  explicit OutputFolder(const std::filesystem::path& path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // True when something (a file, a folder, a link, even a broken one) has this name.
  [[nodiscard]] bool has(std::string_view name) const;

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// A write into an output folder that failed. The message names the file and the reason;
// `error_number` is the failure's errno and `folder` the folder written to, so that a caller can
// tell a full disk from other failures without reading the text.
class FileWriteError : public std::runtime_error {
 public:
  FileWriteError(const std::string& message, int error_number, std::filesystem::path folder)
      : std::runtime_error(message), error_number_(error_number), folder_(std::move(folder)) {}
  [[nodiscard]] int error_number() const { return error_number_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // True when the file system had no room left (ENOSPC, or the user's quota: EDQUOT).
  [[nodiscard]] bool disk_full() const;

 private:
  int error_number_;
  std::filesystem::path folder_;
};

// A file's identity on disk, to tell the run's own file from one put in its place.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// `name` for n = 1, else the counter before the extension: report.pdf -> report-2.pdf,
// 001_host_path.png -> 001_host_path-3.png, files -> files-2.
[[nodiscard]] std::string numbered_name(std::string_view name, int n);

// A name the run holds. The file stays open while the reservation lives, so that its inode
// cannot be freed and handed to a file that someone else puts in its place.
struct Reservation {
  std::string name;
  FileId id;
  std::shared_ptr<UniqueFd> hold;
};

// Creates an empty file under the first free numbered_name of `name`, so that no later run can
// take the name. Throws std::runtime_error when the folder refuses.
[[nodiscard]] Reservation reserve_name(const OutputFolder& folder, std::string_view name);

// Creates an empty file under exactly `name`; nullopt when the name is taken. Throws
// std::runtime_error for any other failure.
[[nodiscard]] std::optional<Reservation> reserve_exact(const OutputFolder& folder, std::string_view name);

// Takes back the reservation of `name`, a regular file this program made in an earlier process
// (the log of a run that is resumed), so that its next version may replace it. Throws
// std::runtime_error when it is not a regular file or cannot be opened.
[[nodiscard]] Reservation hold_existing(const OutputFolder& folder, std::string_view name);

// Moves `name` aside to the first free numbered_name of it from 2 on (never replacing anything)
// and returns the new name; nullopt when nothing has the name. Throws std::runtime_error when it
// cannot be moved.
[[nodiscard]] std::optional<std::string> move_aside(const OutputFolder& folder, std::string_view name);

// A file written under a hidden temporary name in its folder. It reaches its final name only
// through one of the place calls; otherwise it is removed when the object goes away.
class PendingFile {
 public:
  // `name` is the intended final name; the temporary one is made from it.
  PendingFile(const OutputFolder& folder, std::string_view name);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Both throw FileWriteError when the file cannot be written.
  void write(std::string_view bytes);
  // Appends the whole content of the file `source`, without holding it in memory.
  void copy_from(const std::filesystem::path& source);

  // Moves the file to the first free numbered_name of `name` (never replacing anything) and
  // returns the name used. With numbered false only `name` itself is tried.
  std::string place_new(std::string_view name, bool numbered = true);
  // Moves the file over `name`, which must still be the file `own` (a reservation or an earlier
  // version made by this run); anything else in its place is left alone and the call fails.
  // Returns the placed file, held open, as the reservation of the next version.
  Reservation place_over(std::string_view name, const FileId& own);

 private:
  void close_for_placing();
  [[noreturn]] void fail(const std::string& what) const;

  const OutputFolder& folder_;
  std::string temp_name_;
  UniqueFd fd_;
  FileId id_;
  bool placed_ = false;
};

}  // namespace skimrook
