#include "warc_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "ascii.h"
#include "file_io.h"
#include "sha256.h"
#include "unique_fd.h"

namespace skimrook {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// A header block or HTTP head larger than this is not one the program writes or reads.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "Name: value" lines after a first line, each ending in CRLF; a line that begins with a space or
// a tab continues the value before it. nullopt when a line has no colon.
std::optional<WarcFields> parse_fields(std::string_view lines) {
  WarcFields fields;
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == lines.npos ? lines.size() : end + 2);
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += " " + std::string(trim_spaces(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == line.npos || colon == 0) return std::nullopt;
    fields.emplace_back(std::string(trim_spaces(line.substr(0, colon))),
                        std::string(trim_spaces(line.substr(colon + 1))));
  }
  return fields;
}

std::string first_value(const WarcFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (ascii_iequals(key, name)) return value;
  }
  return {};
}

std::optional<long long> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool carries_http(const WarcRecordInfo& info) {
  const std::string content_type = ascii_lower(info.field("Content-Type"));
  return (info.type == "request" || info.type == "response" || info.type == "revisit") &&
         content_type.starts_with("application/http");
}

// Reads the HTTP head at the start of a block: the request method or the response status, and
// the Content-Type.
void read_http_head(std::string_view head, WarcRecordInfo& info) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const std::string_view rest = line_end == head.npos ? std::string_view() : head.substr(line_end + 2);
  const std::size_t space = first.find(' ');
  if (info.type == "request") {
    info.http_method = std::string(first.substr(0, space));
  } else if (space != first.npos) {
    const std::string_view code = first.substr(space + 1, 3);
    if (code.size() == 3 && is_ascii_digit(code[0]) && is_ascii_digit(code[1]) && is_ascii_digit(code[2])) {
      info.http_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
  }
  if (auto fields = parse_fields(rest)) info.content_type = first_value(*fields, "Content-Type");
}

// The inflated bytes of one member, checked as one WARC record while they arrive, without holding
// the block in memory.
class RecordParser {
 public:
  explicit RecordParser(const WarcBlockSink* blocks = nullptr) : blocks_(blocks) {}

  // False when the bytes cannot be one record.
  bool feed(std::string_view bytes) {
    while (!bytes.empty() && state_ != State::kBad) {
      switch (state_) {
        case State::kHeader:
          bytes = take_header(bytes);
          break;
        case State::kBlock:
          bytes = take_block(bytes);
          break;
        case State::kTrailer:
          bytes = take_trailer(bytes);
          break;
        case State::kDone:
          state_ = State::kBad;
          break;
        case State::kBad:
          break;
      }
    }
    return state_ != State::kBad;
  }

  // The record, once the member has ended; nullopt when it did not hold exactly one whole record.
  std::optional<WarcRecordInfo> finish() {
    if (state_ == State::kBlock && remaining_ == 0) end_block();
    if (state_ != State::kDone) return std::nullopt;
    return std::move(info_);
  }

  [[nodiscard]] const std::string& problem() const { return problem_; }
  // The block kept for the sink; empty when it was not asked for.
  [[nodiscard]] bool kept_block() const { return keep_block_; }
  [[nodiscard]] std::string_view block() const { return block_; }

 private:
  enum class State { kHeader, kBlock, kTrailer, kDone, kBad };

  std::string_view fail(std::string what) {
    problem_ = std::move(what);
    state_ = State::kBad;
    return {};
  }

  std::string_view take_header(std::string_view bytes) {
    const std::size_t before = header_.size();
    header_.append(bytes);
    const std::size_t from = before >= 3 ? before - 3 : 0;
    const std::size_t end = header_.find(kEndOfHead, from);
    if (end == header_.npos) {
      if (header_.size() > kMaxHead) return fail("a record header longer than " + std::to_string(kMaxHead) + " bytes");
      return {};
    }
    const std::size_t used = end + kEndOfHead.size() - before;
    const std::string_view head(header_.data(), end + 2);
    if (!start_block(head)) return {};
    return bytes.substr(used);
  }

  bool start_block(std::string_view head) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view version = head.substr(0, line_end);
    if (version != "WARC/1.1" && version != "WARC/1.0") {
      fail("no WARC/1.0 or WARC/1.1 line");
      return false;
    }
    auto fields = parse_fields(head.substr(line_end + 2));
    if (!fields) {
      fail("a record header line without a colon");
      return false;
    }
    info_.fields = std::move(*fields);
    info_.type = info_.field("WARC-Type");
    info_.record_id = info_.field("WARC-Record-ID");
    info_.target_uri = info_.field("WARC-Target-URI");
    info_.date = info_.field("WARC-Date");
    info_.payload_digest = info_.field("WARC-Payload-Digest");
    const auto length = parse_length(info_.field("Content-Length"));
    if (!length) {
      fail("a record without a valid Content-Length");
      return false;
    }
    remaining_ = *length;
    http_ = carries_http(info_);
    if (!http_) info_.content_type = info_.field("Content-Type");
    keep_block_ = blocks_ != nullptr && blocks_->want && *length <= static_cast<long long>(blocks_->max_block) &&
                  blocks_->want(info_);
    if (keep_block_) block_.reserve(static_cast<std::size_t>(*length));
    const std::string digest = info_.field("WARC-Block-Digest");
    if (ascii_lower(digest.substr(0, 7)) == "sha256:") expected_digest_ = ascii_lower(digest.substr(7));
    header_.clear();
    header_.shrink_to_fit();
    state_ = State::kBlock;
    return true;
  }

  std::string_view take_block(std::string_view bytes) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<long long>(remaining_, static_cast<long long>(bytes.size())));
    const std::string_view piece = bytes.substr(0, n);
    block_hash_.update(piece);
    if (keep_block_) block_.append(piece);
    remaining_ -= static_cast<long long>(n);
    if (http_) read_http_part(piece);
    if (remaining_ == 0) end_block();
    return bytes.substr(n);
  }

  // The HTTP head, then (for a request) the body, as far as they are kept.
  void read_http_part(std::string_view piece) {
    if (!http_head_done_) {
      const std::size_t before = http_head_.size();
      http_head_.append(piece);
      const std::size_t from = before >= 3 ? before - 3 : 0;
      const std::size_t end = http_head_.find(kEndOfHead, from);
      if (end == http_head_.npos) {
        if (http_head_.size() > kMaxHead) {
          http_head_done_ = true;  // not an HTTP head the record describes; nothing more to learn
          http_head_.clear();
        }
        return;
      }
      http_head_done_ = true;
      read_http_head(std::string_view(http_head_).substr(0, end + 2), info_);
      piece = piece.substr(end + kEndOfHead.size() - before);
      http_head_.clear();
    }
    if (info_.type != "request" || piece.empty()) return;
    const std::size_t room = kMaxRequestBody - info_.request_body.size();
    if (piece.size() > room) info_.request_body_whole = false;
    info_.request_body.append(piece.substr(0, room));
  }

  void end_block() {
    if (!expected_digest_.empty() && block_hash_.hex_digest() != expected_digest_) {
      fail("a block that does not match its WARC-Block-Digest");
      return;
    }
    if (http_ && !http_head_done_ && !http_head_.empty()) read_http_head(http_head_, info_);
    state_ = State::kTrailer;
  }

  std::string_view take_trailer(std::string_view bytes) {
    const std::size_t n = std::min(kEndOfHead.size() - trailer_seen_, bytes.size());
    if (bytes.substr(0, n) != kEndOfHead.substr(trailer_seen_, n)) return fail("no CRLF CRLF after the block");
    trailer_seen_ += n;
    if (trailer_seen_ == kEndOfHead.size()) state_ = State::kDone;
    return bytes.substr(n);
  }

  State state_ = State::kHeader;
  std::string header_;
  WarcRecordInfo info_;
  long long remaining_ = 0;
  bool http_ = false;
  bool http_head_done_ = false;
  std::string http_head_;
  Sha256 block_hash_;
  std::string expected_digest_;
  std::size_t trailer_seen_ = 0;
  std::string problem_;
  const WarcBlockSink* blocks_;
  bool keep_block_ = false;
  std::string block_;
};

class Inflater {
 public:
  Inflater() {
    // 31: gzip only, so that a member of any other kind stops the scan.
    if (inflateInit2(&z_, 31) != Z_OK) throw std::runtime_error("Cannot start gzip decompression");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream& stream() { return z_; }
  void reset() { inflateReset(&z_); }

 private:
  z_stream z_{};
};

}  // namespace

std::string WarcRecordInfo::field(std::string_view name) const { return first_value(fields, name); }

std::vector<std::string> WarcRecordInfo::field_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields) {
    if (ascii_iequals(key, name)) out.push_back(value);
  }
  return out;
}

WarcScan visit_warc_stream(const WarcByteSource& read, const WarcRecordVisitor& visit, const WarcBlockSink* blocks) {
  WarcScan scan;
  std::vector<char> in(kChunk);
  std::vector<char> out(kChunk);
  Inflater inflater;
  z_stream& z = inflater.stream();
  auto parser = std::make_optional<RecordParser>(blocks);
  long long chunk_start = 0;  // file offset of in[0]
  long long member_start = 0;
  bool in_member = false;  // some bytes of the current member have been given to zlib
  std::size_t chunk_size = 0;
  std::size_t used = 0;  // bytes of the chunk zlib has taken

  const auto stop = [&](std::string why) {
    scan.stopped = std::move(why) + " at byte " + std::to_string(member_start);
  };

  for (;;) {
    if (used == chunk_size) {
      chunk_start += static_cast<long long>(chunk_size);
      chunk_size = read(in.data(), in.size());
      used = 0;
      if (chunk_size == 0) {
        if (in_member) stop("a gzip member cut short");
        break;
      }
    }
    z.next_in = reinterpret_cast<Bytef*>(in.data() + used);
    z.avail_in = static_cast<uInt>(chunk_size - used);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    in_member = true;
    const int rc = inflate(&z, Z_NO_FLUSH);
    used = chunk_size - z.avail_in;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      stop("bytes that are not a gzip member");
      break;
    }
    const std::size_t produced = out.size() - z.avail_out;
    if (produced > 0 && !parser->feed(std::string_view(out.data(), produced))) {
      stop("a member that is not one WARC record (" + parser->problem() + ")");
      break;
    }
    if (rc != Z_STREAM_END) continue;

    auto record = parser->finish();
    if (!record) {
      stop("a member that is not one whole WARC record" +
           (parser->problem().empty() ? std::string() : " (" + parser->problem() + ")"));
      break;
    }
    const long long member_end = chunk_start + static_cast<long long>(used);
    record->offset = member_start;
    record->length = member_end - member_start;
    if (parser->kept_block() && blocks->take) blocks->take(*record, parser->block());
    visit(std::move(*record));
    scan.whole_end = member_end;
    member_start = member_end;
    in_member = false;
    inflater.reset();
    parser.emplace(blocks);
  }
  scan.file_size = chunk_start + static_cast<long long>(chunk_size);
  return scan;
}

WarcScan scan_warc_stream(const WarcByteSource& read, const WarcBlockSink* blocks) {
  std::vector<WarcRecordInfo> records;
  WarcScan scan = visit_warc_stream(
      read, [&records](WarcRecordInfo record) { records.push_back(std::move(record)); }, blocks);
  scan.records = std::move(records);
  return scan;
}

WarcScan scan_warc(const std::filesystem::path& path, const WarcBlockSink* blocks) {
  std::vector<WarcRecordInfo> records;
  WarcScan scan = visit_warc(
      path, [&records](WarcRecordInfo record) { records.push_back(std::move(record)); }, blocks);
  scan.records = std::move(records);
  return scan;
}

WarcScan visit_warc(const std::filesystem::path& path, const WarcRecordVisitor& visit, const WarcBlockSink* blocks) {
  const std::string shown = path.string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("Cannot read " + shown + ": " + errno_text());
  std::vector<char> buffer;
  const auto read = [&](char* out, std::size_t size) {
    buffer.resize(size);
    const std::size_t n = read_some(fd.get(), buffer, shown);
    std::copy_n(buffer.data(), n, out);
    return n;
  };
  WarcScan scan = visit_warc_stream(read, visit, blocks);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) scan.file_size = st.st_size;
  if (scan.complete() && scan.whole_end != scan.file_size) {
    scan.stopped = "bytes after the last record at byte " + std::to_string(scan.whole_end);
  }
  return scan;
}

int append_whole_records(const std::filesystem::path& source, int dest_fd) {
  int records = 0;
  const WarcScan scan = visit_warc(source, [&records](const WarcRecordInfo&) { ++records; });
  const std::string shown = source.string();
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw std::runtime_error("Cannot read " + shown + ": " + errno_text());
  const AppendStart start(dest_fd);
  std::vector<char> buffer(kChunk);
  long long left = scan.whole_end;
  while (left > 0) {
    if (buffer.size() > static_cast<std::size_t>(left)) buffer.resize(static_cast<std::size_t>(left));
    const std::size_t n = read_some(in.get(), buffer, shown);
    if (n == 0) {
      start.take_back();
      throw std::runtime_error("Cannot read " + shown + ": it became shorter while it was being copied");
    }
    if (!write_all(dest_fd, std::string_view(buffer.data(), n))) {
      const std::string reason = errno_text();
      start.take_back();
      throw std::runtime_error("Cannot append the records of " + shown + ": " + reason);
    }
    left -= static_cast<long long>(n);
  }
  return records;
}

}  // namespace skimrook
