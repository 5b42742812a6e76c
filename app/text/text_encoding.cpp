#include "text_encoding.h"

#include <iconv.h>
#include <uchardet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ascii.h"
#include "url.h"
#include "utf8.h"

namespace skimrook {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Every label of the WHATWG Encoding Standard, grouped by the encoding it names.
struct EncodingLabels {
  std::string_view name;
  std::vector<std::string_view> labels;
};

const std::vector<EncodingLabels>& label_groups() {
  static const std::vector<EncodingLabels> groups = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
        "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
        "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
        "ksc_5601", "windows-949"}},
      {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return groups;
}

const std::unordered_map<std::string_view, std::string_view>& label_map() {
  static const std::unordered_map<std::string_view, std::string_view> map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const EncodingLabels& group : label_groups()) {
      for (std::string_view label : group.labels) m.emplace(label, group.name);
    }
    return m;
  }();
  return map;
}

// The glibc converter that implements each encoding as browsers decode it. Browsers read
// Shift_JIS as Microsoft's code page 932, EUC-KR as code page 949 (its superset of KS X 1001),
// GBK with the GB18030 decoder and Big5 with the HKSCS extensions.
std::string iconv_name(std::string_view encoding, bool for_encoding) {
  if (encoding == "Shift_JIS") return "CP932";
  if (encoding == "EUC-KR") return "CP949";
  if (encoding == "GBK") return for_encoding ? "GBK" : "GB18030";
  if (encoding == "gb18030") return "GB18030";
  if (encoding == "Big5") return "BIG5-HKSCS";
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  if (encoding == "macintosh") return "MACINTOSH";
  if (encoding == "x-mac-cyrillic") return "MAC-CYRILLIC";
  if (encoding == "windows-874") return "CP874";
  if (encoding.starts_with("windows-")) return "CP" + std::string(encoding.substr(8));
  return std::string(encoding);
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_converter(const std::string& to, const std::string& from) {
  const iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("No converter from " + from + " to " + to + " in this system's iconv");
  }
  return IconvHandle(cd);
}

// UTF-8 with each ill-formed part replaced by one U+FFFD, the "maximal subpart" rule that
// browsers and the Unicode standard use.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    out.append(kReplacementCharacter);
    // Skip the lead byte and every continuation byte that could still have belonged to it.
    const auto b0 = static_cast<unsigned char>(s[i]);
    ++i;
    if (b0 < 0xC2 || b0 > 0xF4) continue;
    const std::size_t need = b0 <= 0xDF ? 1 : (b0 <= 0xEF ? 2 : 3);
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    for (std::size_t k = 0; k < need && i < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (k == 0 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
      ++i;
    }
  }
  return out;
}

// Bytes 0x80 to 0xFF stand for U+F780 to U+F7FF (a private-use range), ASCII for itself.
std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes)
    append_utf8(out, static_cast<unsigned char>(c) < 0x80 ? static_cast<unsigned char>(c)
                                                          : 0xF700u + static_cast<unsigned char>(c));
  return out;
}

// What browsers read for a byte that glibc's converter refuses, where the two disagree: the five
// bytes that Microsoft leaves undefined in code page 1252 are the C1 controls of the same number
// (windows-1252 is also how browsers read ISO-8859-1), and a lone 0x80 in GBK or GB18030 text is
// the euro sign, as in Microsoft's code page 936.
std::optional<std::uint32_t> browser_reading_of_refused_byte(std::string_view encoding, unsigned char c) {
  if (encoding == "windows-1252" && (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D)) return c;
  if ((encoding == "GBK" || encoding == "gb18030") && c == 0x80) return 0x20AC;
  return std::nullopt;
}

std::string decode_with_iconv(std::string_view bytes, std::string_view encoding) {
  const IconvHandle converter = open_converter("UTF-8", iconv_name(encoding, false));
  const auto cd = static_cast<iconv_t>(converter.get());
  const std::size_t unit = encoding.starts_with("UTF-16") ? 2 : 1;

  std::string out(bytes.size() * 2 + 16, '\0');
  std::size_t used = 0;
  // iconv's interface takes a non-const input pointer but never writes through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  const auto append = [&](std::string_view text) {
    if (out.size() - used < text.size()) out.resize(out.size() * 2 + text.size());
    out.replace(used, text.size(), text);
    used += text.size();
  };
  bool flushed = false;
  while (!flushed) {
    char* out_ptr = out.data() + used;
    std::size_t out_left = out.size() - used;
    // Once the input is used up, one more call lets a stateful decoder finish.
    const bool flushing = in_left == 0;
    const std::size_t result =
        flushing ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left) : iconv(cd, &in, &in_left, &out_ptr, &out_left);
    used = static_cast<std::size_t>(out_ptr - out.data());
    if (result != static_cast<std::size_t>(-1)) {
      flushed = flushing;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ) {
      if (const auto cp = browser_reading_of_refused_byte(encoding, static_cast<unsigned char>(*in))) {
        std::string character;
        append_utf8(character, *cp);
        append(character);
      } else {
        append(kReplacementCharacter);
      }
      const std::size_t skip = std::min(unit, in_left);
      in += skip;
      in_left -= skip;
    } else {
      // A sequence cut off by the end of the text (EINVAL), or anything unforeseen.
      append(kReplacementCharacter);
      in += in_left;
      in_left = 0;
      flushed = flushing;
    }
  }
  out.resize(used);
  return out;
}

bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - std::min(at, s.size()) < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (ascii_lower(s[at + k]) != prefix[k]) return false;
  }
  return true;
}

// The charset that a meta element's content attribute names ("text/html; charset=koi8-r"), by
// the HTML standard's algorithm for extracting a character encoding from a meta element.
std::optional<std::string_view> encoding_from_meta_content(std::string_view content) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t found = std::string_view::npos;
    for (std::size_t k = pos; k + 7 <= content.size(); ++k) {
      if (starts_with_nocase(content, k, "charset")) {
        found = k;
        break;
      }
    }
    if (found == std::string_view::npos) return std::nullopt;
    pos = found + 7;
    while (pos < content.size() && is_ascii_whitespace(content[pos])) ++pos;
    if (pos >= content.size() || content[pos] != '=') continue;
    ++pos;
    while (pos < content.size() && is_ascii_whitespace(content[pos])) ++pos;
    if (pos >= content.size()) return std::nullopt;
    const char quote = content[pos];
    if (quote == '"' || quote == '\'') {
      const std::size_t close = content.find(quote, pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return encoding_for_label(content.substr(pos + 1, close - pos - 1));
    }
    std::size_t end = pos;
    while (end < content.size() && !is_ascii_whitespace(content[end]) && content[end] != ';') ++end;
    return encoding_for_label(content.substr(pos, end - pos));
  }
}

// The prescan's reader of one attribute at `pos`; nullopt at the end of the tag or the bytes.
// Names and values come back lower-cased, as the prescan compares them.
struct PrescanAttribute {
  std::string name;
  std::string value;
};

std::optional<PrescanAttribute> prescan_attribute(std::string_view s, std::size_t& pos, bool& cut_off) {
  const auto at_end = [&] {
    if (pos < s.size()) return false;
    cut_off = true;
    return true;
  };
  while (!at_end() && (is_ascii_whitespace(s[pos]) || s[pos] == '/')) ++pos;
  if (at_end() || s[pos] == '>') return std::nullopt;
  PrescanAttribute attribute;
  for (;;) {
    if (at_end()) return std::nullopt;
    const char c = s[pos];
    if (c == '=' && !attribute.name.empty()) {
      ++pos;
      break;
    }
    if (is_ascii_whitespace(c)) {
      while (!at_end() && is_ascii_whitespace(s[pos])) ++pos;
      if (at_end()) return std::nullopt;
      if (s[pos] != '=') return attribute;
      ++pos;
      break;
    }
    if (c == '/' || c == '>') return attribute;
    attribute.name += ascii_lower(c);
    ++pos;
  }
  while (!at_end() && is_ascii_whitespace(s[pos])) ++pos;
  if (at_end()) return std::nullopt;
  const char first = s[pos];
  if (first == '"' || first == '\'') {
    for (++pos;; ++pos) {
      if (at_end()) return std::nullopt;
      if (s[pos] == first) {
        ++pos;
        return attribute;
      }
      attribute.value += ascii_lower(s[pos]);
    }
  }
  if (first == '>') return attribute;
  for (;; ++pos) {
    if (at_end()) return std::nullopt;
    if (is_ascii_whitespace(s[pos]) || s[pos] == '>') return attribute;
    attribute.value += ascii_lower(s[pos]);
  }
}

// Reads the attributes of a <meta> tag from `pos`; the encoding it declares, if any.
std::optional<std::string_view> meta_tag_encoding(std::string_view s, std::size_t& pos, bool& cut_off) {
  std::vector<std::string> seen;
  bool got_pragma = false;
  std::optional<bool> need_pragma;
  std::optional<std::string_view> charset;
  bool charset_failed = false;
  while (auto attribute = prescan_attribute(s, pos, cut_off)) {
    if (std::find(seen.begin(), seen.end(), attribute->name) != seen.end()) continue;
    seen.push_back(attribute->name);
    if (attribute->name == "http-equiv") {
      if (attribute->value == "content-type") got_pragma = true;
    } else if (attribute->name == "content") {
      if (!charset && !charset_failed) {
        if (const auto found = encoding_from_meta_content(attribute->value)) {
          charset = found;
          need_pragma = true;
        }
      }
    } else if (attribute->name == "charset") {
      charset = encoding_for_label(attribute->value);
      charset_failed = !charset;
      need_pragma = false;
    }
  }
  if (cut_off || !need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
  if (*charset == "UTF-16BE" || *charset == "UTF-16LE") return "UTF-8";
  if (*charset == "x-user-defined") return "windows-1252";
  return charset;
}

// The charset parameter of a Content-Type value, unquoted; nullopt when there is none.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < content_type.size() && is_ascii_whitespace(content_type[pos])) ++pos;
    const std::size_t equals = content_type.find('=', pos);
    const std::size_t semicolon = content_type.find(';', pos);
    if (equals == std::string_view::npos) return std::nullopt;
    if (semicolon != std::string_view::npos && semicolon < equals) {
      pos = semicolon;
      continue;
    }
    const bool is_charset = equals - pos == 7 && starts_with_nocase(content_type, pos, "charset");
    std::size_t value_start = equals + 1;
    std::string value;
    if (value_start < content_type.size() && content_type[value_start] == '"') {
      std::size_t k = value_start + 1;
      for (; k < content_type.size() && content_type[k] != '"'; ++k) {
        if (content_type[k] == '\\' && k + 1 < content_type.size()) ++k;
        value += content_type[k];
      }
      pos = content_type.find(';', k);
    } else {
      const std::size_t end = semicolon == std::string_view::npos ? content_type.size() : semicolon;
      value = std::string(content_type.substr(value_start, end - value_start));
      pos = semicolon;
    }
    if (is_charset) return value;
  }
  return std::nullopt;
}

// What the charset detector makes of the bytes, as an encoding a page may be read in.
std::string_view detected_encoding(std::string_view body) {
  // The first 64 KiB say as much as the whole page and keep the guess quick on large bodies.
  constexpr std::size_t kSample = 64 * 1024;
  struct DetectorDeleter {
    void operator()(uchardet* ud) const { uchardet_delete(ud); }
  };
  const std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
  if (!detector) return "windows-1252";
  const std::string_view sample = body.substr(0, kSample);
  if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return "windows-1252";
  uchardet_data_end(detector.get());
  const char* guess = uchardet_get_charset(detector.get());
  std::string_view name = guess == nullptr ? std::string_view() : std::string_view(guess);
  if (starts_with_nocase(name, 0, "mac-cyrillic")) return "x-mac-cyrillic";
  const auto encoding = encoding_for_label(name);
  // A guess of an encoding that no page declares without a byte-order mark is not trusted.
  if (!encoding || *encoding == "replacement" || encoding->starts_with("UTF-16") || *encoding == "x-user-defined") {
    return "windows-1252";
  }
  return *encoding;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Every byte at or above 0x80 as %XX; the rest as it is.
void append_utf8_percent_encoded(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      append_percent_encoded(out, byte);
    } else {
      out += c;
    }
  }
}

// Bytes that a browser percent-encodes in the query of an http(s) URL.
bool in_query_encode_set(unsigned char byte) {
  return byte < 0x21 || byte > 0x7E || byte == '"' || byte == '#' || byte == '<' || byte == '>' || byte == '\'';
}

// Encoder output for a query: the bytes that the query may not hold as they are, percent-encoded.
void append_query_bytes(std::string& out, const char* begin, const char* end) {
  for (const char* b = begin; b < end; ++b) {
    const auto byte = static_cast<unsigned char>(*b);
    if (in_query_encode_set(byte)) {
      append_percent_encoded(out, byte);
    } else {
      out += *b;
    }
  }
}

// One code point of a query in a legacy encoding: its bytes in that encoding, percent-encoded as
// the query needs, or the browsers' numeric character reference when the encoding lacks it.
void append_legacy_query_char(std::string& out, iconv_t cd, std::string_view utf8_char, std::uint32_t cp) {
  char buffer[32];
  char* in = const_cast<char*>(utf8_char.data());
  std::size_t in_left = utf8_char.size();
  char* out_ptr = buffer;
  std::size_t out_left = sizeof buffer;
  if (iconv(cd, &in, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
    // Back to the converter's initial state, so that the reference is plain ASCII.
    out_ptr = buffer;
    out_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    append_query_bytes(out, buffer, out_ptr);
    out += "%26%23" + std::to_string(cp) + "%3B";
    return;
  }
  append_query_bytes(out, buffer, out_ptr);
}

// The query's non-ASCII characters in `encoding`, percent-encoded; ASCII kept as it is.
void append_legacy_query(std::string& out, std::string_view query, std::string_view encoding) {
  const bool user_defined = encoding == "x-user-defined";
  IconvHandle converter;
  if (!user_defined) converter = open_converter(iconv_name(encoding, true), "UTF-8");
  const auto cd = static_cast<iconv_t>(converter.get());
  bool in_run = false;  // inside a run of non-ASCII characters
  const auto end_run = [&] {
    if (!in_run || user_defined) return;
    // A stateful encoding (ISO-2022-JP) switches back to ASCII before the next ASCII character.
    char buffer[16];
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    append_query_bytes(out, buffer, out_ptr);
    in_run = false;
  };
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t len = utf8_sequence_length(query, i);
    const std::string_view character = len == 0 ? kReplacementCharacter : query.substr(i, len);
    const std::uint32_t cp = len == 0 ? 0xFFFD : utf8_code_point(query, i, len);
    i += len == 0 ? 1 : len;
    if (cp < 0x80) {
      end_run();
      out += static_cast<char>(cp);
      continue;
    }
    in_run = true;
    if (user_defined) {
      if (cp >= 0xF780 && cp <= 0xF7FF) {
        append_percent_encoded(out, static_cast<unsigned char>(cp - 0xF700));
      } else {
        out += "%26%23" + std::to_string(cp) + "%3B";
      }
      continue;
    }
    append_legacy_query_char(out, cd, character, cp);
  }
  end_run();
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = trim_ascii_whitespace(label);
  if (label.empty() || label.size() > 32) return std::nullopt;
  const auto& map = label_map();
  const auto it = map.find(ascii_lower(label));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> prescan_meta_encoding(std::string_view body) {
  const std::string_view s = body.substr(0, 1024);
  std::size_t pos = 0;
  bool cut_off = false;
  while (pos < s.size()) {
    if (s.substr(pos).starts_with("<!--")) {
      const std::size_t close = s.find("-->", pos + 2);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 3;
      continue;
    }
    if (starts_with_nocase(s, pos, "<meta") && pos + 5 < s.size() &&
        (is_ascii_whitespace(s[pos + 5]) || s[pos + 5] == '/')) {
      pos += 6;
      if (const auto encoding = meta_tag_encoding(s, pos, cut_off)) return encoding;
      if (cut_off) return std::nullopt;
      continue;
    }
    const bool start_tag = s[pos] == '<' && pos + 1 < s.size() && is_ascii_alpha(s[pos + 1]);
    const bool end_tag = s.substr(pos).starts_with("</") && pos + 2 < s.size() && is_ascii_alpha(s[pos + 2]);
    if (start_tag || end_tag) {
      while (pos < s.size() && !is_ascii_whitespace(s[pos]) && s[pos] != '>') ++pos;
      while (prescan_attribute(s, pos, cut_off)) {
      }
      if (cut_off) return std::nullopt;
      ++pos;
      continue;
    }
    if (s.substr(pos).starts_with("<!") || s.substr(pos).starts_with("</") || s.substr(pos).starts_with("<?")) {
      const std::size_t close = s.find('>', pos + 2);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 1;
      continue;
    }
    ++pos;
  }
  return std::nullopt;
}

std::string_view sniff_html_encoding(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return "UTF-8";
  if (body.starts_with("\xFE\xFF")) return "UTF-16BE";
  if (body.starts_with("\xFF\xFE")) return "UTF-16LE";
  if (const auto charset = content_type_charset(content_type)) {
    if (const auto encoding = encoding_for_label(*charset)) return *encoding;
  }
  if (const auto declared = prescan_meta_encoding(body)) return *declared;
  return detected_encoding(body);
}

std::string decode_to_utf8(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-8") {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return sanitize_utf8(bytes);
  }
  if (encoding == "UTF-16BE" && bytes.starts_with("\xFE\xFF")) bytes.remove_prefix(2);
  if (encoding == "UTF-16LE" && bytes.starts_with("\xFF\xFE")) bytes.remove_prefix(2);
  // Encodings that could turn a page's markup into an attack are read as one replacement
  // character, as browsers do.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacementCharacter);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  return decode_with_iconv(bytes, encoding);
}

DecodedHtml decode_html(std::string_view body, std::string_view content_type) {
  DecodedHtml decoded;
  decoded.encoding = sniff_html_encoding(body, content_type);
  decoded.text = decode_to_utf8(body, decoded.encoding);
  return decoded;
}

std::string percent_encode_link(std::string url_text, std::string_view document_encoding) {
  if (is_ascii(url_text)) return url_text;
  const std::string_view url = url_text;
  // Positions of the components in `url`; each delimiter sits just before its component.
  const UrlSpans spans = split_url_as_written(url);
  const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - url.data()); };
  const std::size_t path_start = offset(spans.path);
  const std::size_t hash = spans.fragment ? offset(*spans.fragment) - 1 : std::string_view::npos;
  const std::size_t question = spans.query ? offset(*spans.query) - 1 : std::string_view::npos;
  const std::size_t path_end = path_start + spans.path.size();
  std::string out;
  out.reserve(url.size() * 3);
  out.append(url.substr(0, path_start));
  append_utf8_percent_encoded(out, url.substr(path_start, path_end - path_start));
  if (question != std::string_view::npos) {
    const std::size_t query_end = std::min(hash, url.size());
    const std::string_view query = url.substr(question + 1, query_end - question - 1);
    out += '?';
    const bool utf8_query = document_encoding == "UTF-8" || document_encoding == "UTF-16BE" ||
                            document_encoding == "UTF-16LE" || document_encoding == "replacement";
    if (utf8_query || is_ascii(query)) {
      append_utf8_percent_encoded(out, query);
    } else {
      append_legacy_query(out, query, document_encoding);
    }
  }
  if (hash != std::string_view::npos) append_utf8_percent_encoded(out, url.substr(hash));
  return out;
}

}  // namespace skimrook
