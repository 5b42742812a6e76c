#include "cdxj.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "ascii.h"
#include "base64.h"
#include "json_style.h"
#include "sha256.h"
#include "url.h"
#include "utf8.h"

namespace skimrook {

namespace {

// The indexer keeps at most this many characters of the query that stands for a body.
constexpr std::size_t kMaxQueryLength = 4096;
// JSON bodies nest no deeper than this before the rest is left out of the key.
constexpr int kMaxJsonDepth = 200;

// Bytes read as UTF-8 text, each ill-formed byte taking U+FFFD, as a browser's text decoder does.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The application/x-www-form-urlencoded byte serializer of the URL standard.
void append_form_encoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent_encoded(out, byte);
    }
  }
}

// An ordered list of names and values with the URL standard's set(): a name that is already there
// keeps its first place and takes the new value.
class QueryParams {
 public:
  [[nodiscard]] bool has(const std::string& name) const {
    return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
  }
  void set(const std::string& name, const std::string& value) {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if (it->first != name) continue;
      it->second = value;
      pairs_.erase(std::remove_if(std::next(it), pairs_.end(), [&](const auto& p) { return p.first == name; }),
                   pairs_.end());
      return;
    }
    pairs_.emplace_back(name, value);
  }
  [[nodiscard]] std::string str() const {
    std::string out;
    for (const auto& [name, value] : pairs_) {
      if (!out.empty()) out += '&';
      append_form_encoded(out, name);
      out += '=';
      append_form_encoded(out, value);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// A number as JavaScript writes it: integers without ".0", exponents without leading zeros.
std::string js_number(const Json& value) {
  if (!value.is_number_float()) return value.dump();
  const double d = value.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", d);
    return text;
  }
  std::string text = value.dump();
  const std::size_t e = text.find('e');
  if (e != std::string::npos) {
    std::size_t digits = e + 1;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
    if (text[e + 1] != '+' && text[e + 1] != '-') text.insert(e + 1, "+");
  }
  return text;
}

// A property name that JavaScript lists before the others, in numeric order: an array index.
std::optional<unsigned long long> array_index(const std::string& key) {
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  unsigned long long n = 0;
  for (const char c : key) {
    if (!is_ascii_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (n >= 4294967295ULL) return std::nullopt;
  return n;
}

// The JSON body flattened into names and values the way the indexer does: every scalar under the
// name of the property that holds it (array items under the array's name), a repeated name made
// "name.2_", "name.3_"; empty strings left out, null written "null".
class JsonFlattener {
 public:
  void add(const Json& value, const std::string& key, int depth) {
    if (depth > kMaxJsonDepth) return;
    std::string text;
    if (value.is_object()) {
      std::vector<std::pair<unsigned long long, const std::string*>> indices;
      std::vector<const std::string*> names;
      for (const auto& [name, item] : value.items()) {
        (void)item;
        if (const auto n = array_index(name)) {
          indices.emplace_back(*n, &name);
        } else {
          names.push_back(&name);
        }
      }
      std::sort(indices.begin(), indices.end());
      for (const auto& [n, name] : indices) add(value.at(*name), *name, depth + 1);
      for (const auto* name : names) add(value.at(*name), *name, depth + 1);
    } else if (value.is_array()) {
      for (const auto& item : value) add(item, key, depth + 1);
    } else if (value.is_null()) {
      text = "null";
    } else if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_boolean()) {
      text = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      text = js_number(value);
    }
    if (text.empty()) return;
    params_.set(unique_key(key), text);
  }

  [[nodiscard]] std::string str() const { return params_.str(); }

 private:
  std::string unique_key(const std::string& key) {
    if (!params_.has(key)) return key;
    auto [it, added] = dupes_.try_emplace(key, 1);
    (void)added;
    return key + "." + std::to_string(++it->second) + "_";
  }

  QueryParams params_;
  std::map<std::string, int> dupes_;
};

std::string json_to_query(std::string_view body) {
  Json value;
  try {
    value = Json::parse(decode_utf8_lossy(body));
  } catch (const Json::exception&) {
    value = Json::object();  // text that is not JSON gives no names
  }
  JsonFlattener flat;
  flat.add(value, "", 0);
  return flat.str();
}

std::size_t find_ascii_icase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string_view trim_js_whitespace(std::string_view text) {
  const auto space = [](char c) { return is_ascii_whitespace(c) || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The parts of a multipart/form-data body split at the boundary with the dashes around it, each
// part's first `name="..."` that the head's blank line follows giving its name, and the first line
// of what follows its value. A part holding a file with a Content-Type has no such name.
std::string multipart_to_query(std::string_view body, std::string_view content_type) {
  const std::string text = decode_utf8_lossy(body);
  const std::size_t at = content_type.find("boundary=");
  std::string boundary = "undefined";  // what the indexer searches for when there is none
  if (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 9);
    rest = rest.substr(0, rest.find("boundary="));
    boundary = std::string(rest);
  }
  std::vector<std::string_view> parts;
  const std::string_view all(text);
  std::size_t piece_start = 0;
  std::size_t search = 0;
  while (!boundary.empty()) {
    const std::size_t found = find_ascii_icase(all, boundary, search);
    if (found == std::string_view::npos) break;
    std::size_t begin = found;
    while (begin > piece_start && all[begin - 1] == '-') --begin;
    std::size_t end = found + boundary.size();
    while (end < all.size() && all[end] == '-') ++end;
    parts.push_back(all.substr(piece_start, begin - piece_start));
    piece_start = end;
    search = end;
  }
  parts.push_back(all.substr(piece_start));

  QueryParams params;
  for (const std::string_view raw : parts) {
    const std::string_view part = trim_js_whitespace(raw);
    for (std::size_t from = 0;;) {
      const std::size_t start = find_ascii_icase(part, "name=\"", from);
      if (start == std::string_view::npos) break;
      from = start + 1;
      const std::size_t name_start = start + 6;
      const std::size_t quote = part.find('"', name_start);
      if (quote == std::string_view::npos || quote == name_start) continue;
      if (part.substr(quote + 1, 4) != "\r\n\r\n") continue;
      const std::string_view after = part.substr(quote + 5);
      const std::size_t line_end = after.find_first_of("\r\n");
      params.set(std::string(part.substr(name_start, quote - name_start)), std::string(after.substr(0, line_end)));
      break;
    }
  }
  return params.str();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// JavaScript's decodeURI: escapes of UTF-8 sequences decoded, except those of the characters a
// URI reserves, which stay as written; nullopt where decodeURI would fail.
std::optional<std::string> decode_uri(std::string_view text) {
  static constexpr std::string_view kReserved = ";/?:@&=+$,#";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    std::string bytes;
    std::size_t j = i;
    const auto byte_at = [&](std::size_t k) -> int {
      if (k + 2 >= text.size() || text[k] != '%') return -1;
      const int hi = hex_value(text[k + 1]);
      const int lo = hex_value(text[k + 2]);
      return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    };
    const int first = byte_at(j);
    if (first < 0) return std::nullopt;
    bytes += static_cast<char>(first);
    j += 3;
    const std::size_t expected = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
    if (expected == 0) return std::nullopt;
    while (bytes.size() < expected) {
      const int next = byte_at(j);
      if (next < 0) return std::nullopt;
      bytes += static_cast<char>(next);
      j += 3;
    }
    if (utf8_sequence_length(bytes, 0) != bytes.size()) return std::nullopt;
    if (expected == 1 && kReserved.find(bytes[0]) != std::string_view::npos) {
      out.append(text.substr(i, 3));
    } else {
      out += bytes;
    }
    i = j;
  }
  return out;
}

// The first `limit` UTF-16 code units of UTF-8 text, as JavaScript's slice counts them.
std::string_view first_code_units(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::max<std::size_t>(1, utf8_sequence_length(text, i));
    const std::size_t cost = n == 4 ? 2 : 1;
    if (units + cost > limit) return text.substr(0, i);
    units += cost;
    i += n;
  }
  return text;
}

// The URL standard's percent-encoding of a path or a special URL's query, for the characters a
// decoded query may bring in.
std::string encode_url_part(std::string_view text, bool query) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    bool encode = byte < 0x20 || byte > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>';
    if (query) {
      encode = encode || c == '\'';
    } else {
      encode = encode || c == '`' || c == '{' || c == '}';
    }
    if (encode) {
      append_percent_encoded(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

bool is_pairing_type(std::string_view type) { return type == "response" || type == "revisit"; }

// A key as the index line needs it: one token, so that a URL read from someone else's WARC with a
// space or a line break in it cannot split or end the line.
std::string one_token(std::string key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      append_percent_encoded(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string before_semicolon_trimmed(std::string_view text) {
  text = text.substr(0, text.find(';'));
  return std::string(trim_js_whitespace(text));
}

// The query that stands for a request's body, cut to what the indexer keeps, and that query as
// the key appends it.
struct BodyQuery {
  std::string query;
  std::string decoded;
};
BodyQuery body_query(std::string_view content_type, std::string_view body) {
  const std::string_view mime = content_type.substr(0, content_type.find(';'));
  std::string query;
  if (mime == "application/x-www-form-urlencoded") {
    query = decode_utf8_lossy(body);
  } else if (mime == "application/json" || mime == "text/plain") {
    query = json_to_query(body);
  } else if (mime == "multipart/form-data") {
    query = multipart_to_query(body, content_type);
  } else {
    query = "__wb_post_data=" + base64_encode(body);
  }
  query = std::string(first_code_units(query, kMaxQueryLength));
  std::string decoded = decode_uri(query).value_or("");
  return BodyQuery{std::move(query), std::move(decoded)};
}

// The URL a request other than GET is keyed under.
std::string keyed_url(std::string_view target_uri, std::string_view method, std::string_view decoded) {
  const std::size_t question = target_uri.find('?');
  const bool has_query = question != std::string_view::npos && question > 0;
  return std::string(target_uri) + (has_query ? "&" : "?") + "__wb_method=" + std::string(method) + "&" +
         std::string(decoded);
}

}  // namespace

std::string surt_key(std::string_view url) {
  if (!url.starts_with("https:") && !url.starts_with("http:")) return std::string(url);
  std::string stripped(url);
  const std::size_t scheme_end = stripped.starts_with("https://") ? 8 : stripped.starts_with("http://") ? 7 : 0;
  if (scheme_end > 0 && std::string_view(stripped).substr(scheme_end).starts_with("www")) {
    std::size_t k = scheme_end + 3;
    while (k < stripped.size() && is_ascii_digit(stripped[k])) ++k;
    if (k < stripped.size() && stripped[k] == '.') stripped.erase(scheme_end, k + 1 - scheme_end);
  }
  const std::string lower = unicode_lower(stripped);
  UrlParts parts;
  try {
    parts = split_url(lower);
  } catch (const UrlError&) {
    return stripped;
  }
  if (!parts.authority) return stripped;
  std::string_view host(*parts.authority);
  const std::size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view port;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return stripped;
  std::string port_text;
  if (!port.empty()) {
    unsigned long value = 0;
    for (const char c : port) {
      if (!is_ascii_digit(c) || value > 65535) return stripped;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return stripped;
    const unsigned long own = *parts.scheme == "https" ? 443 : 80;
    if (value != own) port_text = ":" + std::to_string(value);
  }

  std::string out;
  std::string_view labels = host;
  for (;;) {
    const std::size_t dot = labels.rfind('.');
    if (dot == std::string_view::npos) {
      out.append(labels);
      break;
    }
    out.append(labels.substr(dot + 1)).append(",");
    labels = labels.substr(0, dot);
  }
  out += port_text;
  out += ')';
  std::string path = encode_url_part(remove_dot_segments(parts.path), false);
  out += path.empty() ? "/" : path;
  if (parts.query && !parts.query->empty()) {
    const std::string query = encode_url_part(*parts.query, true);
    std::vector<std::string_view> args;
    std::string_view rest(query);
    for (;;) {
      const std::size_t amp = rest.find('&');
      args.push_back(rest.substr(0, amp));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    std::sort(args.begin(), args.end());
    out += '?';
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (k > 0) out += '&';
      out.append(args[k]);
    }
  }
  return out;
}

MethodKey method_key(std::string_view target_uri, std::string_view method, std::string_view content_type,
                     std::string_view body) {
  const BodyQuery query = body_query(content_type, body);
  return MethodKey{query.query, keyed_url(target_uri, method, query.decoded)};
}

std::vector<std::string> cdxj_lines(const std::vector<WarcRecordInfo>& records, std::string_view warc_name) {
  CdxjRequests requests;
  for (const WarcRecordInfo& record : records) requests.add(record);
  requests.finish();
  std::vector<std::string> lines;
  CdxjLineMaker maker(requests, std::string(warc_name),
                      [&lines](std::string line) { lines.push_back(std::move(line)); });
  for (const WarcRecordInfo& record : records) maker.add(record);
  maker.finish();
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- the two passes ----

CdxjRequests::Key CdxjRequests::key_of(std::string_view id) const {
  // 128 bits of SHA-256: two different ids never meet, even ids someone chose to.
  hasher_.update(id);
  const std::array<unsigned char, 32> digest = hasher_.digest();
  Key key{};
  for (std::size_t i = 0; i < 16; ++i) key[i / 8] = (key[i / 8] << 8) | digest[i];
  return key;
}

void CdxjRequests::add(const WarcRecordInfo& record) {
  if (record.type != "request") return;
  const std::uint32_t n = count_++;
  if (!record.record_id.empty()) by_id_.push_back({key_of(record.record_id), n});
  for (const auto& id : record.field_values("WARC-Concurrent-To")) by_concurrent_.push_back({key_of(id), n});
  if (record.http_method.empty() || record.http_method == "GET") {
    method_of_.push_back(-1);
    return;
  }
  BodyQuery query = body_query(record.content_type, record.request_body);
  method_of_.push_back(static_cast<std::int32_t>(methods_.size()));
  methods_.push_back(Method{record.http_method, std::move(query.query), std::move(query.decoded)});
}

void CdxjRequests::finish() {
  // By key, and of the entries of one key the first request only, as a look-up of the records in
  // file order would find it.
  for (std::vector<Entry>* entries : {&by_id_, &by_concurrent_}) {
    std::stable_sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    entries->erase(
        std::unique(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.key == b.key; }),
        entries->end());
    entries->shrink_to_fit();
  }
}

std::optional<std::uint32_t> CdxjRequests::find(const std::vector<Entry>& entries, const Key& key) {
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), key, [](const Entry& e, const Key& k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return std::nullopt;
  return it->request;
}

std::optional<std::uint32_t> CdxjRequests::with_id(std::string_view id) const { return find(by_id_, key_of(id)); }

std::optional<std::uint32_t> CdxjRequests::naming(std::string_view id) const {
  return find(by_concurrent_, key_of(id));
}

const CdxjRequests::Method* CdxjRequests::method(std::uint32_t n) const {
  if (n >= method_of_.size() || method_of_[n] < 0) return nullptr;
  return &methods_[static_cast<std::size_t>(method_of_[n])];
}

CdxjLineMaker::CdxjLineMaker(const CdxjRequests& requests, std::string warc_name,
                             std::function<void(std::string line)> line)
    : requests_(requests), warc_name_(std::move(warc_name)), line_(std::move(line)) {}

void CdxjLineMaker::add(const WarcRecordInfo& record) {
  Neighbour here;
  if (record.type == "request") {
    if (requests_seen_ >= requests_.count()) {
      throw std::runtime_error("the WARC holds more requests than when it was first read (it changed)");
    }
    here = Neighbour{true, record.target_uri, requests_seen_++};
  }
  if (waiting_) {
    emit(*waiting_, before_waiting_, &here);
    waiting_.reset();
  }
  if (record.type == "response" || record.type == "resource" || record.type == "revisit") {
    if (is_pairing_type(record.type)) {
      waiting_ = record;
      waiting_->request_body.clear();  // an answer's pairing never reads it
      before_waiting_ = previous_;
    } else {
      emit(record, previous_, nullptr);
    }
  }
  previous_ = std::move(here);
}

void CdxjLineMaker::finish() {
  if (waiting_) emit(*waiting_, before_waiting_, nullptr);
  waiting_.reset();
  if (requests_seen_ != requests_.count()) {
    throw std::runtime_error("the WARC holds fewer requests than when it was first read (it changed)");
  }
}

void CdxjLineMaker::emit(const WarcRecordInfo& record, const std::optional<Neighbour>& before, const Neighbour* after) {
  // The request that goes with a response or revisit: the one its WARC-Concurrent-To names, else
  // the one that names it so, else a request for the same URI right after it or right before it.
  std::optional<std::uint32_t> request;
  if (is_pairing_type(record.type)) {
    for (const auto& id : record.field_values("WARC-Concurrent-To")) {
      request = requests_.with_id(id);
      if (request) break;
    }
    if (!request && !record.record_id.empty()) request = requests_.naming(record.record_id);
    const auto same_uri = [&](const Neighbour* n) {
      return n != nullptr && n->request && n->target_uri == record.target_uri;
    };
    if (!request && same_uri(after)) request = after->number;
    if (!request && before && same_uri(&*before)) request = before->number;
  }

  std::string keyed = record.target_uri;
  const CdxjRequests::Method* method = request ? requests_.method(*request) : nullptr;
  if (method != nullptr) keyed = keyed_url(record.target_uri, method->method, method->decoded);

  // The date's digits: "2026-12-18T00:35:12.123Z" gives "20261218003512".
  std::string timestamp;
  for (const char c : record.date) {
    if (is_ascii_digit(c)) timestamp += c;
  }
  timestamp = timestamp.substr(0, 14);

  Json fields = Json::object();
  fields["url"] = record.target_uri;
  const std::string mime = record.type == "revisit" ? "warc/revisit" : before_semicolon_trimmed(record.content_type);
  if (!mime.empty()) fields["mime"] = mime;
  if (record.http_status != 0) fields["status"] = std::to_string(record.http_status);
  const std::size_t colon = record.payload_digest.find(':');
  if (colon != std::string::npos) {
    const std::string digest = record.payload_digest.substr(colon + 1);
    fields["digest"] = digest.substr(0, digest.find(':'));
  }
  fields["length"] = std::to_string(record.length);
  fields["offset"] = std::to_string(record.offset);
  fields["filename"] = warc_name_;
  if (method != nullptr) fields["method"] = method->method;
  if (method != nullptr && !method->request_body.empty()) fields["requestBody"] = method->request_body;

  line_(one_token(surt_key(keyed)) + " " + timestamp + " " +
        fields.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace skimrook
