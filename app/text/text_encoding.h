#pragma once
// Character encodings of web pages, read the way browsers read them: which encoding an HTML body
// is in, its text as UTF-8, and how the non-ASCII characters of a link found in it are
// percent-encoded when the link is requested. Encoding names and labels are those of the WHATWG
// Encoding Standard, which every browser follows. Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace skimrook {

// The name of the encoding that `label` stands for ("latin1", "ISO-8859-1" and "ascii" all give
// "windows-1252"; " Shift-JIS " gives "Shift_JIS"); nullopt for a label no browser knows.
// Surrounding ASCII white space and ASCII case do not matter.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// The encoding that a <meta charset> or <meta http-equiv="Content-Type" content="...charset=">
// among the first 1024 bytes of `body` declares, found by the HTML standard's prescan (comments
// and other tags skipped, attributes parsed as the parser would). A declared UTF-16 reads as
// UTF-8 and x-user-defined as windows-1252, since the bytes that carried the declaration are
// ASCII. nullopt when none is found.
[[nodiscard]] std::optional<std::string_view> prescan_meta_encoding(std::string_view body);

// The encoding of an HTML body as a browser picks it: a byte-order mark; else the charset
// parameter of `content_type` (the Content-Type header's value, empty when absent) when it names
// a known encoding; else a <meta> declaration (prescan_meta_encoding); else what the charset
// detector guesses from the bytes, and windows-1252 when it has no usable guess.
[[nodiscard]] std::string_view sniff_html_encoding(std::string_view body, std::string_view content_type);

// `bytes` in `encoding` (a name returned by encoding_for_label) as UTF-8. Bytes that are not valid
// in the encoding become U+FFFD, as in browsers; a leading byte-order mark of the encoding itself
// is dropped.
[[nodiscard]] std::string decode_to_utf8(std::string_view bytes, std::string_view encoding);

struct DecodedHtml {
  std::string text;           // UTF-8
  std::string_view encoding;  // the name of the encoding the body was read in
};

// sniff_html_encoding followed by decode_to_utf8.
[[nodiscard]] DecodedHtml decode_html(std::string_view body, std::string_view content_type);

// `url` (UTF-8 text, already resolved) as a browser requests it when it appears in a document in
// `document_encoding`: non-ASCII characters of the path (and of user information and fragment) are
// percent-encoded as UTF-8; those of the query are encoded in the document's encoding (UTF-8 for
// UTF-8, UTF-16 and the replacement encoding) and percent-encoded, a character that the encoding
// cannot represent becoming "%26%23" + its decimal number + "%3B". ASCII characters and the
// authority are left as they are. An all-ASCII `url` comes back unchanged.
[[nodiscard]] std::string percent_encode_link(std::string url, std::string_view document_encoding);

}  // namespace skimrook
