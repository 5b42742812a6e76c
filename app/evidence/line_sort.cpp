#include "line_sort.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "file_io.h"

namespace skimrook {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// Batch files merged at once; beyond this many, the first ones are merged into one file first,
// so that the descriptors and read buffers open at once stay few.
constexpr std::size_t kFanIn = 64;
constexpr std::size_t kReadBuffer = 64 * 1024;

// Output gathered into pieces of kPiece bytes before it is handed on.
class PieceWriter {
 public:
  explicit PieceWriter(const std::function<void(std::string_view)>& write) : write_(write) { piece_.reserve(kPiece); }
  void line(std::string_view text) {
    piece_.append(text);
    piece_ += '\n';
    if (piece_.size() >= kPiece) flush();
  }
  void flush() {
    if (piece_.empty()) return;
    write_(piece_);
    piece_.clear();
  }

 private:
  const std::function<void(std::string_view)>& write_;
  std::string piece_;
};

// The lines of one sorted batch file, read back from its start.
class BatchReader {
 public:
  BatchReader(int fd, const std::string& what) : fd_(fd), what_(what), buffer_(kReadBuffer) {
    if (::lseek(fd_, 0, SEEK_SET) != 0)
      throw std::runtime_error("Cannot sort the lines of " + what_ + ": " + errno_text());
  }

  // The next line without its line feed; false at the end.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (at_ == size_) {
        size_ = read_some(fd_, buffer_, "the sorted lines of " + what_);
        at_ = 0;
        if (size_ == 0) return !line.empty();
      }
      const char* begin = buffer_.data() + at_;
      const char* end = buffer_.data() + size_;
      const char* feed = std::find(begin, end, '\n');
      line.append(begin, feed);
      at_ = static_cast<std::size_t>(feed - buffer_.data());
      if (feed != end) {
        ++at_;
        return true;
      }
    }
  }

 private:
  int fd_;
  const std::string& what_;
  std::vector<char> buffer_;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
};

}  // namespace

LineSorter::LineSorter(int dir_fd, std::string what, std::size_t budget)
    : dir_fd_(dir_fd), what_(std::move(what)), budget_(std::max<std::size_t>(budget, 1)) {}

void LineSorter::add(std::string line) {
  batch_bytes_ += line.capacity() + sizeof(std::string);
  batch_.push_back(std::move(line));
  if (batch_bytes_ >= budget_) spill();
}

void LineSorter::spill() {
  std::sort(batch_.begin(), batch_.end());
  UniqueFd file = unnamed_file(dir_fd_, "the sorted lines of " + what_);
  const std::function<void(std::string_view)> write = [&](std::string_view bytes) {
    if (!write_all(file.get(), bytes))
      throw std::runtime_error("Cannot sort the lines of " + what_ + ": " + errno_text());
  };
  PieceWriter out(write);
  for (const std::string& line : batch_) out.line(line);
  out.flush();
  batch_.clear();
  batch_.shrink_to_fit();
  batch_bytes_ = 0;
  files_.push_back(std::move(file));
  ++files_made_;
}

void LineSorter::merge(std::size_t first, std::size_t count, const std::function<void(std::string_view)>& write) {
  std::vector<BatchReader> readers;
  readers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) readers.emplace_back(files_[first + i].get(), what_);
  // The smallest line first; equal lines are the same bytes, so their order does not matter.
  // A heap of each file's next line, the smallest on top.
  using Head = std::pair<std::string, std::size_t>;
  const auto later = [](const Head& a, const Head& b) { return a.first > b.first; };
  std::vector<Head> heads;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    if (readers[i].next(line)) heads.emplace_back(std::move(line), i);
  }
  std::make_heap(heads.begin(), heads.end(), later);
  PieceWriter out(write);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    Head& head = heads.back();
    out.line(head.first);
    if (readers[head.second].next(head.first)) {
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
  out.flush();
}

void LineSorter::finish(const std::function<void(std::string_view)>& write) {
  if (files_.empty()) {
    std::sort(batch_.begin(), batch_.end());
    PieceWriter out(write);
    for (const std::string& line : batch_) out.line(line);
    out.flush();
    batch_.clear();
    return;
  }
  if (!batch_.empty()) spill();
  while (files_.size() > kFanIn) {
    UniqueFd merged = unnamed_file(dir_fd_, "the sorted lines of " + what_);
    merge(0, kFanIn, [&](std::string_view bytes) {
      if (!write_all(merged.get(), bytes)) {
        throw std::runtime_error("Cannot sort the lines of " + what_ + ": " + errno_text());
      }
    });
    files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(kFanIn));
    files_.push_back(std::move(merged));
  }
  merge(0, files_.size(), write);
  files_.clear();
}

}  // namespace skimrook
