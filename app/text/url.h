#pragma once
// A small RFC 3986 toolkit: split a URL into its five components, resolve a reference against a
// base, remove dot segments and fragments, and the crawl's key for a URL. The one place that splits
// URLs. Pure functions, safe on any thread.
//
// Parsing is lenient: any text splits, except an authority that cannot be a host (unbalanced
// brackets, a bracketed host that is not an IPv6 or IPvFuture address, or characters that NFKC
// compatibility normalisation turns into "/", "?", "#", "@" or ":"). Those throw UrlError.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace skimrook {

// An unparsable URL. what() names the URL and the problem.
struct UrlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The components of a URL (RFC 3986 section 3). Absent and empty are different: "http://a/b?"
// has an empty query, "http://a/b" none. The scheme keeps the case in which it was written.
struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Recomposition (RFC 3986 section 5.3): each present component with its delimiter.
  [[nodiscard]] std::string str() const;
};

// Splits `url` after removing every tab, CR and LF and the leading C0 controls and spaces (as
// browsers do). The scheme must be ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":",
// otherwise the text is a relative reference. Throws UrlError for an unparsable authority.
[[nodiscard]] UrlParts split_url(std::string_view url);

// Resolves `reference` against `base` as RFC 3986 section 5.2 does, with three differences that
// match what web crawlers have long done:
//  - a reference whose scheme (compared without case) differs from the base's is returned as written;
//    one with the base's scheme is resolved as if it had none;
//  - a reference with its own authority keeps its path as written, dot segments included;
//  - when a relative path is merged with the base's directory, empty segments are dropped (runs of
//    "/" collapse) before the dot segments are removed.
// The fragment of the reference is kept; an empty reference gives the base without its fragment.
// Throws UrlError when either text has an unparsable authority.
[[nodiscard]] std::string resolve_url(std::string_view base, std::string_view reference);
[[nodiscard]] std::string resolve_url(const UrlParts& base, std::string_view reference);

// A resolved URL without its fragment, with where its scheme and authority sit in `text`
// (positions are npos when the component is absent). For callers that filter many links.
struct ResolvedUrl {
  std::string text;
  size_t scheme_length = std::string::npos;
  size_t authority_start = std::string::npos;
  size_t authority_length = 0;

  [[nodiscard]] std::optional<std::string_view> scheme() const;
  [[nodiscard]] std::optional<std::string_view> authority() const;
};

// resolve_url followed by fragment removal, in one pass.
[[nodiscard]] ResolvedUrl resolve_url_without_fragment(const UrlParts& base, std::string_view reference);

// The URL without its fragment ("#" and everything after it). Throws like split_url.
[[nodiscard]] std::string remove_fragment(std::string_view url);

// RFC 3986 section 5.2.4.
[[nodiscard]] std::string remove_dot_segments(std::string_view path);

// An IPv6 address in its RFC 4291 text form, optionally with an IPv4 tail and a "%zone" suffix.
[[nodiscard]] bool is_ipv6_address(std::string_view text);

// The components of a URL as written: views into `url`, nullopt for an absent component. Unlike
// split_url, nothing is cleaned, checked or decoded first, and it never throws; for naming files
// and encoding links after the text that was given, byte for byte.
struct UrlSpans {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
[[nodiscard]] UrlSpans split_url_as_written(std::string_view url);

// `path` without the ";"-parameters of its last segment: "/a;x/b;y" gives "/a;x/b".
[[nodiscard]] std::string_view path_without_last_parameters(std::string_view path);

// Appends `byte` percent-encoded: "%" and two upper-case hexadecimal digits.
void append_percent_encoded(std::string& out, unsigned char byte);

// The crawl's key for a URL: fragment removed, scheme lower-cased, query kept only on request.
// Throws UrlError (a std::runtime_error) with the parser's message for an unparsable authority.
[[nodiscard]] std::string normalize_url(std::string_view url, bool include_querystring_variants = false);

}  // namespace skimrook
