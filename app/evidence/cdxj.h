#pragma once
// The CDXJ index of a WARC, as replay tools read it from a WACZ package: one line per archived
// answer, "<SURT key> <timestamp> <JSON>", sorted in byte order. Keys, fields and the handling of
// requests other than GET follow the indexer that ReplayWeb.page itself uses, so that a replay
// finds each record under the key it computes for the request it replays. No file is read or
// written here: the records come from a scan, and the lines go to the caller.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"
#include "warc_reader.h"

namespace skimrook {

// The SURT key of a URL: for http and https, "www." (or "www2." and so on) dropped, the whole URL
// lower-cased, the host's labels reversed and joined with commas, a port other than the scheme's
// own, ")", the path ("/" when empty) and the query's "&"-separated parts sorted; the fragment
// and the scheme are left out. Any other URL (urn:, data:) is its own key.
// "https://www.Example.com/a?b=1&a=2#f" gives "com,example)/a?a=2&b=1".
[[nodiscard]] std::string surt_key(std::string_view url);

// How an indexer keys a request other than GET, so that replay never serves it for a GET: the
// query that stands for its body ("a=1&b=2" for a form or JSON, "__wb_post_data=<base64>" for
// any other body, empty for an empty form), and the URL to key it under: the target URI with
// "__wb_method=<METHOD>&<query>" appended as one more query part.
struct MethodKey {
  std::string request_body;  // the query that stands for the body, as the index's requestBody
  std::string keyed_url;     // the URL whose surt_key is the index key
};
[[nodiscard]] MethodKey method_key(std::string_view target_uri, std::string_view method, std::string_view content_type,
                                   std::string_view body);

// The CDXJ lines (without line ends) of the response, resource and revisit records among
// `records`, read from the WARC named `warc_name` inside the package, sorted in byte order. JSON
// keys: url, mime, status, digest, length, offset, filename, and for a request other than GET
// method and requestBody. A response or revisit is paired with its request by WARC-Concurrent-To
// (either way), else with a request record right after or right before it for the same URI.
// A key never holds a space or a control character (percent-encoded), so that a URL in someone
// else's WARC cannot split a line.
[[nodiscard]] std::vector<std::string> cdxj_lines(const std::vector<WarcRecordInfo>& records,
                                                  std::string_view warc_name);

// The same lines made in two passes over a WARC's records, neither of which keeps the records, for
// a WARC too long to hold: the first pass gives every record to CdxjRequests, the second to a
// CdxjLineMaker, in the same order (file order). The lines come out unsorted.

// What pairing the answers with their requests needs of a WARC's request records: for each, its id
// and the ids its WARC-Concurrent-To names, each kept as 16 bytes of its SHA-256, and for a
// request other than GET the query its body stands for. About 50 bytes a request, however long
// its body; nothing of the other records. One thread at a time, look-ups included (they share a
// hasher).
class CdxjRequests {
 public:
  // Each record of the WARC in file order; only requests are kept.
  void add(const WarcRecordInfo& record);
  // After the last record: the look-ups are sorted.
  void finish();

  // The request (its number among the requests, from 0) whose record id is `id`, the first one
  // when several are.
  [[nodiscard]] std::optional<std::uint32_t> with_id(std::string_view id) const;
  // The first request whose WARC-Concurrent-To names `id`.
  [[nodiscard]] std::optional<std::uint32_t> naming(std::string_view id) const;
  // The key of request `n`: null for a GET (or a request without a method), which is keyed as
  // its answer stands.
  struct Method {
    std::string method;
    std::string request_body;  // the query that stands for the body
    std::string decoded;       // that query as the key appends it
  };
  [[nodiscard]] const Method* method(std::uint32_t n) const;
  [[nodiscard]] std::uint32_t count() const { return count_; }

 private:
  using Key = std::array<std::uint64_t, 2>;
  struct Entry {
    Key key;
    std::uint32_t request;
  };
  [[nodiscard]] Key key_of(std::string_view id) const;
  [[nodiscard]] static std::optional<std::uint32_t> find(const std::vector<Entry>& entries, const Key& key);

  std::vector<Entry> by_id_;
  std::vector<Entry> by_concurrent_;
  std::vector<std::int32_t> method_of_;  // -1: keyed as its answer; else its place in methods_
  std::vector<Method> methods_;
  std::uint32_t count_ = 0;
  mutable Sha256 hasher_;  // one for every key: making one costs more than hashing an id
};

// Makes the lines of the second pass, handing each to `line` as soon as the record after its
// answer has been seen (an answer may pair with the request right after it).
class CdxjLineMaker {
 public:
  CdxjLineMaker(const CdxjRequests& requests, std::string warc_name, std::function<void(std::string line)> line);
  // Each record of the WARC in file order, the same records CdxjRequests was given. Throws
  // std::runtime_error when they hold more requests than it was given (the file changed).
  void add(const WarcRecordInfo& record);
  // After the last record. Throws std::runtime_error when the records held fewer requests than
  // CdxjRequests was given.
  void finish();

 private:
  // What an answer's pairing needs of the records beside it.
  struct Neighbour {
    bool request = false;
    std::string target_uri;
    std::uint32_t number = 0;  // its number among the requests
  };
  void emit(const WarcRecordInfo& answer, const std::optional<Neighbour>& before, const Neighbour* after);

  const CdxjRequests& requests_;
  std::string warc_name_;
  std::function<void(std::string)> line_;
  std::uint32_t requests_seen_ = 0;
  std::optional<Neighbour> previous_;        // the record before the next one given
  std::optional<WarcRecordInfo> waiting_;    // an answer waiting for the record after it
  std::optional<Neighbour> before_waiting_;  // the record before that answer
};

}  // namespace skimrook
