/*
 * Cuts URL text into string_view components, checks the authority, and joins components back into
 * text, with reference resolution and key building on top. Parsing entry points other than the
 * as-written split run their input through clean, then split_view; results are copied out or
 * written by compose_into. The views borrow from the caller's text or from a local storage string,
 * so that string has to live until the copying is done. Errors surface as UrlError thrown from
 * check_authority by way of fail.
 */
#include "url.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "ascii.h"

namespace skimrook {

namespace {

// Views into one URL text; the text must outlive the view. Absent components have has_* false.
struct UrlView {
  bool has_scheme = false;
  std::string_view scheme;
  bool has_authority = false;
  std::string_view authority;
  std::string_view path;
  bool has_query = false;
  std::string_view query;
  bool has_fragment = false;
  std::string_view fragment;
};

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Browsers drop tabs and line breaks anywhere in a URL and C0 controls and spaces before it;
// markup often wraps long href values, so the same cleaning keeps such links usable.
std::string_view clean(std::string_view url, std::string& storage) {
  // The result views either the caller's text or `storage`, so both must outlive it. The common
  // case, with no tab or line break inside, copies nothing. Only the leading run of spaces is
  // trimmed; trailing ones stay in the last component.
  size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  url.remove_prefix(start);
  if (url.find_first_of("\t\n\r") == std::string_view::npos) return url;
  storage.clear();
  storage.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  }
  return storage;
}

[[noreturn]] void fail(std::string_view url, std::string_view problem) {
  std::string message = "Invalid URL '";
  message.append(url);
  message.append("': ");
  message.append(problem);
  throw UrlError(message);
}

// Exactly four decimal parts of 0 to 255. The digit scan stops at four, so an overlong part shows
// up as length 4 and is refused before its value is computed, which keeps `value` at 999 or less.
bool is_ipv4_address(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < s.size() && is_ascii_digit(s[j]) && j - i < 4) ++j;
    const size_t len = j - i;
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[i] == '0') return false;  // leading zeros read as octal by some resolvers
    int value = 0;
    for (size_t k = i; k < j; ++k) value = value * 10 + (s[k] - '0');
    if (value > 255) return false;
    ++parts;
    if (j == s.size()) break;
    // A dot after the fourth part is refused here; a dot that ends the text earlier, as in
    // "1.2.3.", gives an empty part in the next round and fails there.
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ), RFC 3986 section 3.2.2.
bool is_ipvfuture(std::string_view s) {
  if (s.empty() || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && is_hex_digit(s[i])) ++i;
  // i == 1 means that no hex digit followed the "v". "v1.x" passes, "v.x" and "v1." do not.
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = is_ascii_alnum(c) || std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// utf8proc_map hands back a buffer from malloc, which has to be released with free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The first of "/?#@:" that NFKC makes out of the authority (with its own "@" and ":" left out),
// or 0. Such characters would move the host boundary once the name is normalised (IDNA does NFKC).
char nfkc_delimiter(std::string_view authority) {
  // With the authority's own delimiters left out, one found after normalisation must come from the
  // mapping. "/" needs no stripping, because split_view ends the authority at the first one.
  // Example: U+2100 normalises to "a/c", so the result is "/".
  std::string stripped;
  stripped.reserve(authority.size());
  for (char c : authority) {
    if (c != '@' && c != ':' && c != '#' && c != '?') stripped.push_back(c);
  }
  utf8proc_uint8_t* out = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  const utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(stripped.data()),
                                            static_cast<utf8proc_ssize_t>(stripped.size()), &out, options);
  // Ownership is taken before the length is checked, so the buffer is released on the early return
  // too.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  // Invalid UTF-8 cannot normalise into an ASCII delimiter; nothing to report then.
  if (len < 0 || owned == nullptr) return 0;
  const std::string_view normalised(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(len));
  // The order of this list, not the position in the text, decides which delimiter is reported when
  // there are several.
  for (char c : std::string_view("/?#@:")) {
    if (normalised.find(c) != std::string_view::npos) return c;
  }
  return 0;
}

void check_authority(std::string_view authority, std::string_view url) {
  const size_t open = authority.find('[');
  const size_t close = authority.find(']');
  if (open == std::string_view::npos && close != std::string_view::npos) {
    fail(url, "unbalanced ']' in the authority");
  }
  if (open != std::string_view::npos) {
    // With no "]" at all, `close` is npos and thus greater than `open`, so that case passes this
    // test and is reported below as an unbalanced "[".
    if (close < open) fail(url, "unbalanced ']' in the authority");
    const size_t end = authority.find(']', open);
    if (end == std::string_view::npos) fail(url, "unbalanced '[' in the authority");
    // The text between the brackets, without user information or port: "u@[::1]:80" gives "::1".
    const std::string_view host = authority.substr(open + 1, end - open - 1);
    if (!is_ipv6_address(host) && !is_ipvfuture(host)) {
      std::string problem = "the bracketed host '";
      problem.append(host);
      problem.append("' is not an IPv6 address");
      fail(url, problem);
    }
  }
  // NFKC leaves ASCII unchanged, so an all-ASCII authority can skip the normalisation and its
  // allocation.
  bool ascii = true;
  for (char c : authority) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return;
  const char delimiter = nfkc_delimiter(authority);
  if (delimiter != 0) {
    std::string problem = "the authority '";
    problem.append(authority);
    problem.append("' contains characters that NFKC normalization turns into '");
    problem.push_back(delimiter);
    problem.append("'");
    fail(url, problem);
  }
}

// Splits cleaned text; `original` names the URL in error messages. Without `checked`, an authority
// that cannot be a host is split like any other.
UrlView split_view(std::string_view s, std::string_view original, bool checked = true) {
  UrlView v;
  // A scheme needs a letter first and only scheme characters up to the first colon. "a/b:c"
  // therefore stays a relative path, while "localhost:80" reads as scheme "localhost" with path
  // "80". The test colon > 0 also guarantees that s[0] exists.
  const size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(s[0])) {
    bool valid = true;
    for (size_t i = 1; i < colon; ++i) {
      if (!is_scheme_char(s[i])) {
        valid = false;
        break;
      }
    }
    if (valid) {
      v.has_scheme = true;
      v.scheme = s.substr(0, colon);
      s.remove_prefix(colon + 1);
    }
  }
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
    s.remove_prefix(2);
    // min turns npos into the text's length, so an authority with nothing after it runs to the
    // end.
    const size_t end = std::min(s.find_first_of("/?#"), s.size());
    v.has_authority = true;
    v.authority = s.substr(0, end);
    s.remove_prefix(end);
    if (checked) check_authority(v.authority, original);
  }
  // The fragment is cut off before the query is looked for, since a "?" behind "#" belongs to the
  // fragment: "/a#b?c" has path "/a", fragment "b?c" and no query.
  const size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    v.has_fragment = true;
    v.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  const size_t question = s.find('?');
  if (question != std::string_view::npos) {
    v.has_query = true;
    v.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  v.path = s;
  return v;
}

void compose_into(std::string& out, const UrlView& v, bool with_fragment, ResolvedUrl* spans = nullptr) {
  // The 5 covers the delimiters: ":", "//", "?" and "#".
  out.reserve(out.size() + v.scheme.size() + v.authority.size() + v.path.size() + v.query.size() + v.fragment.size() +
              5);
  if (v.has_scheme) {
    if (spans != nullptr) spans->scheme_length = v.scheme.size();
    out.append(v.scheme);
    out.push_back(':');
  }
  if (v.has_authority) {
    out.append("//");
    // Spans are offsets into `out`, not views, so they stay right when the string is moved or
    // reallocated. A span whose component is absent is not written and keeps its npos default.
    // ResolvedUrl::scheme reads from offset 0, so `out` must be empty on entry when spans are
    // wanted.
    if (spans != nullptr) {
      spans->authority_start = out.size();
      spans->authority_length = v.authority.size();
    }
    out.append(v.authority);
  }
  out.append(v.path);
  if (v.has_query) {
    out.push_back('?');
    out.append(v.query);
  }
  if (with_fragment && v.has_fragment) {
    out.push_back('#');
    out.append(v.fragment);
  }
}

// The result borrows from `p`, which must outlive it.
UrlView view_of(const UrlParts& p) {
  UrlView v;
  v.has_scheme = p.scheme.has_value();
  if (p.scheme) v.scheme = *p.scheme;
  v.has_authority = p.authority.has_value();
  if (p.authority) v.authority = *p.authority;
  v.path = p.path;
  v.has_query = p.query.has_value();
  if (p.query) v.query = *p.query;
  v.has_fragment = p.fragment.has_value();
  if (p.fragment) v.fragment = *p.fragment;
  return v;
}

// The slash goes with the segment: "/a/b" becomes "/a" and "/a" becomes empty. The segment
// appended next brings its own slash.
void remove_last_segment(std::string& out) {
  const size_t slash = out.rfind('/');
  if (slash == std::string::npos) {
    out.clear();
  } else {
    out.erase(slash);
  }
}

// The base's directory joined with a relative path, runs of "/" collapsed (RFC 3986 5.2.3 plus
// the dropping of empty segments).
std::string merge_paths(const UrlView& base, std::string_view relative) {
  std::string merged;
  merged.reserve(base.path.size() + relative.size() + 1);
  if (base.has_authority && base.path.empty()) {
    merged.push_back('/');
  } else {
    const size_t slash = base.path.rfind('/');
    if (slash != std::string_view::npos) merged.append(base.path.substr(0, slash + 1));
  }
  merged.append(relative);
  // Compacts in place: write never passes read, and a slash is skipped when the last kept
  // character is one. "/a//" joined with "b//c" gives "/a/b/c".
  size_t write = 0;
  for (size_t read = 0; read < merged.size(); ++read) {
    if (merged[read] == '/' && write > 0 && merged[write - 1] == '/') continue;
    merged[write++] = merged[read];
  }
  merged.resize(write);
  return merged;
}

std::string resolve_view(const UrlView& base, std::string_view reference, bool with_fragment = true,
                         ResolvedUrl* spans = nullptr) {
  std::string storage;
  const std::string_view cleaned = clean(reference, storage);
  const UrlView r = split_view(cleaned, reference);

  std::string out;
  if (r.has_scheme && !(base.has_scheme && ascii_iequals(r.scheme, base.scheme))) {
    compose_into(out, r, with_fragment, spans);
    return out;
  }

  UrlView t;
  t.has_scheme = base.has_scheme;
  t.scheme = base.scheme;
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  // Declared outside the branches because t.path may view it until compose_into has copied the
  // text.
  std::string path_storage;
  if (r.has_authority) {
    t.has_authority = true;
    t.authority = r.authority;
    t.path = r.path;
    t.has_query = r.has_query;
    t.query = r.query;
  } else {
    t.has_authority = base.has_authority;
    t.authority = base.authority;
    // An empty path keeps the base's path untouched, and the base's query only if the reference
    // has none. Against "/b?x", "?y" gives "/b?y" and "#f" gives "/b?x#f".
    if (r.path.empty()) {
      t.path = base.path;
      t.has_query = r.has_query || base.has_query;
      t.query = r.has_query ? r.query : base.query;
    } else {
      // An absolute path bypasses merge_paths, so its empty segments survive: "/a//b" stays as it
      // is.
      if (r.path.front() == '/') {
        path_storage = remove_dot_segments(r.path);
      } else {
        path_storage = remove_dot_segments(merge_paths(base, r.path));
      }
      t.path = path_storage;
      t.has_query = r.has_query;
      t.query = r.query;
    }
  }
  compose_into(out, t, with_fragment, spans);
  return out;
}

}  // namespace

std::string UrlParts::str() const {
  std::string out;
  compose_into(out, view_of(*this), true);
  return out;
}

UrlParts split_url(std::string_view url) {
  std::string storage;
  // The views may point into `storage`; copying them into `p` makes the result independent of it
  // and of `url`.
  const UrlView v = split_view(clean(url, storage), url);
  UrlParts p;
  if (v.has_scheme) p.scheme = std::string(v.scheme);
  if (v.has_authority) p.authority = std::string(v.authority);
  p.path = std::string(v.path);
  if (v.has_query) p.query = std::string(v.query);
  if (v.has_fragment) p.fragment = std::string(v.fragment);
  return p;
}

std::string resolve_url(const UrlParts& base, std::string_view reference) {
  return resolve_view(view_of(base), reference);
}

// Parses the base on every call. For many references against one base, split it once and use the
// UrlParts overload.
std::string resolve_url(std::string_view base, std::string_view reference) {
  std::string storage;
  const UrlView b = split_view(clean(base, storage), base);
  return resolve_view(b, reference);
}

// The view points into `text` and is valid only as long as that string is neither changed nor
// destroyed.
std::optional<std::string_view> ResolvedUrl::scheme() const {
  if (scheme_length == std::string::npos) return std::nullopt;
  return std::string_view(text).substr(0, scheme_length);
}

std::optional<std::string_view> ResolvedUrl::authority() const {
  if (authority_start == std::string::npos) return std::nullopt;
  return std::string_view(text).substr(authority_start, authority_length);
}

ResolvedUrl resolve_url_without_fragment(const UrlParts& base, std::string_view reference) {
  ResolvedUrl resolved;
  resolved.text = resolve_view(view_of(base), reference, false, &resolved);
  return resolved;
}

// The other components are written back as they stood, so beyond the cleaning nothing is
// normalised.
std::string remove_fragment(std::string_view url) {
  std::string storage;
  const UrlView v = split_view(clean(url, storage), url);
  std::string out;
  compose_into(out, v, false);
  return out;
}

// Each round moves one segment to `out` or consumes a dot segment, so the input shrinks until it
// is empty. "/a/b/../c" first builds "/a/b"; "/../c" then becomes "/c" and cuts `out` to "/a",
// giving "/a/c". A ".." above the root finds nothing to remove: "/../a" gives "/a".
std::string remove_dot_segments(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Two of the three characters go; the remaining slash opens the next segment. The "/../"
      // case keeps its last slash likewise.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      remove_last_segment(out);
    } else if (input == "/..") {
      // Leaving "/" keeps the result a directory: "/a/b/.." gives "/a/".
      input = "/";
      remove_last_segment(out);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 so that a leading slash stays with its segment. Names that merely
      // begin with dots, such as "/..a", also end up here.
      const size_t next = input.find('/', 1);
      const size_t len = next == std::string_view::npos ? input.size() : next;
      out.append(input.substr(0, len));
      input.remove_prefix(len);
    }
  }
  return out;
}

bool is_ipv6_address(std::string_view s) {
  // The zone is cut off and its content is not examined, but it may not be empty: "fe80::1%eth0"
  // passes, "fe80::1%" does not.
  const size_t percent = s.find('%');
  if (percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return false;
    s = s.substr(0, percent);
  }
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && is_hex_digit(s[j]) && j - i < 5) ++j;
    if (j < s.size() && s[j] == '.') {
      if (!is_ipv4_address(s.substr(i))) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second "::" is refused because the length of each gap would be ambiguous. A single
    // trailing colon is refused too, while "1::" is accepted.
    if (i < s.size() && s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    } else if (i == s.size()) {
      return false;
    }
  }
  // "::" stands for at least one group, so at most seven may be written beside it; without it
  // there must be exactly eight. "::" alone has none and passes.
  return compressed ? groups <= 7 : groups == 8;
}

UrlSpans split_url_as_written(std::string_view url) {
  // Skipping clean keeps the views on the caller's own bytes, and checked = false keeps
  // check_authority from throwing.
  const UrlView v = split_view(url, url, false);
  UrlSpans spans;
  if (v.has_scheme) spans.scheme = v.scheme;
  if (v.has_authority) spans.authority = v.authority;
  spans.path = v.path;
  if (v.has_query) spans.query = v.query;
  if (v.has_fragment) spans.fragment = v.fragment;
  return spans;
}

std::string_view path_without_last_parameters(std::string_view path) {
  const size_t last_slash = path.rfind('/');
  // Searching from the last slash leaves parameters of earlier segments alone. The cut is at the
  // first ";" found, so "/a/b;x;y" gives "/a/b".
  const size_t semicolon = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  return semicolon == std::string_view::npos ? path : path.substr(0, semicolon);
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  out += '%';
  append_hex_byte(out, byte, HexCase::kUpper);
}

std::string normalize_url(std::string_view url, bool include_querystring_variants) {
  const UrlParts parts = split_url(url);
  std::string out;
  out.reserve(url.size());
  if (parts.scheme) {
    out.append(ascii_lower(*parts.scheme));
    out.push_back(':');
  }
  if (parts.authority) {
    out.append("//");
    out.append(*parts.authority);
  }
  std::string_view path = parts.path;
  // Parameters of the last segment stay part of the page's identity, but a bare ";" says nothing.
  const size_t last_slash = path.rfind('/');
  const size_t segment_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  const size_t semicolon = path.find(';', segment_start);
  // Only a first ";" that is also the last character is dropped: "/a;" becomes "/a", but "/a;x"
  // and "/a;;" stay.
  if (semicolon != std::string_view::npos && semicolon + 1 == path.size()) path.remove_suffix(1);
  out.append(path);
  // An empty query is treated like an absent one, so "/a?" and "/a" share a key even when queries
  // are kept.
  if (include_querystring_variants && parts.query && !parts.query->empty()) {
    out.push_back('?');
    out.append(*parts.query);
  }
  return out;
}

}  // namespace skimrook
