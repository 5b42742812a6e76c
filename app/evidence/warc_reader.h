#pragma once
// Reading back a .warc.gz written one record per gzip member: where each whole record sits, what
// it holds, and where the whole records end, so that a file cut short (a writer killed mid-record)
// can be kept up to its last whole record.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "warc.h"

namespace skimrook {

// One whole record of a .warc.gz.
struct WarcRecordInfo {
  long long offset = 0;  // where its gzip member begins in the file
  long long length = 0;  // the member's compressed length
  WarcFields fields;     // its WARC header fields, in the order written

  // Taken from `fields` for convenience; empty when absent.
  std::string type;
  std::string record_id;
  std::string target_uri;
  std::string date;
  std::string payload_digest;  // WARC-Payload-Digest as written, "sha256:<hex>"

  // From the HTTP head of a request, response or revisit record (one whose Content-Type is
  // application/http); empty or 0 otherwise.
  std::string http_method;  // request
  int http_status = 0;      // response, revisit
  // The Content-Type of what the record carries: the HTTP head's for request, response and
  // revisit records, the record's own for every other type.
  std::string content_type;

  // A request record's body (after its HTTP head), up to kMaxRequestBody bytes, and whether that
  // is all of it. Replay indexes key a POST by its body.
  std::string request_body;
  bool request_body_whole = true;

  // The first value of a WARC header field (the name compared without case); empty when absent.
  [[nodiscard]] std::string field(std::string_view name) const;
  // Every value of a field that may repeat, such as WARC-Concurrent-To.
  [[nodiscard]] std::vector<std::string> field_values(std::string_view name) const;
};

inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// What a scan found.
struct WarcScan {
  std::vector<WarcRecordInfo> records;  // every whole record, in file order
  long long whole_end = 0;              // the byte offset where the whole records end
  long long file_size = 0;
  // Why the scan stopped before the end of the file ("" when every byte is a whole record): a
  // member cut short, bytes that are not gzip, or a member that is not one valid WARC record.
  std::string stopped;

  [[nodiscard]] bool complete() const { return stopped.empty(); }
};

// What a scan hands over of the records' blocks. `want` is asked with each record's head (its
// fields, type, target and date set; nothing of the block read yet). The block of a record it
// accepts, when it is at most `max_block` bytes, goes to `take` once the member has proved to be
// one whole record, before the scan reads on. A longer block is not handed over.
struct WarcBlockSink {
  std::function<bool(const WarcRecordInfo&)> want;
  std::function<void(const WarcRecordInfo&, std::string_view block)> take;
  std::size_t max_block = std::size_t{64} << 20;
};

// Bytes for a scan: fills `buffer` with up to `size` bytes and returns how many, 0 at the end.
// Throws std::runtime_error on a read failure.
using WarcByteSource = std::function<std::size_t(char* buffer, std::size_t size)>;

// Each whole record as a scan reaches it, in file order, after its block went to the sink.
using WarcRecordVisitor = std::function<void(WarcRecordInfo record)>;

// Reads the .warc.gz at `path` member by member. A member counts as a whole record when it
// inflates completely to exactly one WARC/1.0 or WARC/1.1 record (header, Content-Length bytes
// of block, CRLF CRLF) whose WARC-Block-Digest, when it is a sha256 one, matches the block. The
// scan stops at the first member that does not. Throws std::runtime_error naming the file when it
// cannot be opened or read.
// With `blocks`, the blocks it asks for are handed over as the scan goes.
[[nodiscard]] WarcScan scan_warc(const std::filesystem::path& path, const WarcBlockSink* blocks = nullptr);

// The same scan over the bytes `read` gives (a read failure is its own exception); file_size is
// the number of bytes read.
[[nodiscard]] WarcScan scan_warc_stream(const WarcByteSource& read, const WarcBlockSink* blocks = nullptr);

// The same two scans, handing each whole record to `visit` instead of keeping it: the WarcScan
// they return has no records, so that what they hold does not grow with the file.
[[nodiscard]] WarcScan visit_warc(const std::filesystem::path& path, const WarcRecordVisitor& visit,
                                  const WarcBlockSink* blocks = nullptr);
[[nodiscard]] WarcScan visit_warc_stream(const WarcByteSource& read, const WarcRecordVisitor& visit,
                                         const WarcBlockSink* blocks = nullptr);

// Appends the whole records of the .warc.gz `source` (its bytes up to scan_warc's whole_end) to
// the open file descriptor `dest_fd` and returns how many records that was. Throws
// std::runtime_error naming the file on a read or write failure; a regular destination file is
// then cut back to its length before the call.
int append_whole_records(const std::filesystem::path& source, int dest_fd);

}  // namespace skimrook
