#pragma once
// Lines put in byte order without holding them all: the archive's index of a long run has hundreds
// of thousands of lines, more than the run should keep in memory at its end.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace skimrook {

// Gathers lines until they take `budget` bytes of memory, then sorts that batch and writes it to an
// unnamed file in the folder open as `dir_fd`; finish() merges the sorted batches as it reads them
// back (a batch or two at a time when there are very many). The order is std::string's (bytes
// compared as unsigned), the order std::sort gives. A line must not hold a line feed.
//
// Memory: about `budget`, plus a buffer for each batch file being merged. Failures throw
// std::runtime_error naming `what`.
class LineSorter {
 public:
  static constexpr std::size_t kDefaultBudget = std::size_t{16} << 20;

  LineSorter(int dir_fd, std::string what, std::size_t budget = kDefaultBudget);

  void add(std::string line);
  // Hands every line in order, each followed by a line feed, to `write` in pieces of some size.
  // Call once, after the last add().
  void finish(const std::function<void(std::string_view)>& write);

  // How many batches went to files so far (the tests check that the files were used).
  [[nodiscard]] std::size_t batch_files() const { return files_made_; }

 private:
  void spill();
  // Merges the sorted files `first` to `first + count` of files_ into `write`.
  void merge(std::size_t first, std::size_t count, const std::function<void(std::string_view)>& write);

  int dir_fd_;
  std::string what_;
  std::size_t budget_;
  std::vector<std::string> batch_;
  std::size_t batch_bytes_ = 0;
  std::vector<UniqueFd> files_;
  std::size_t files_made_ = 0;
};

}  // namespace skimrook
