#include "json_style.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace skimrook {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHexDigits[(unit >> 12) & 0xF];
  out += kHexDigits[(unit >> 8) & 0xF];
  out += kHexDigits[(unit >> 4) & 0xF];
  out += kHexDigits[unit & 0xF];
}

// Decodes one code point from `s` at `i` and advances `i`. Surrogate code points written as
// three bytes are let through so that a lone "\udc00" read from a file is written back as it
// came; any other malformed sequence yields U+FFFD for its first byte, so that a stray byte in a
// page title can never stop a log from being written.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

// Shortest round-trip digits, laid out positionally for decimal exponents -4..15 and in
// scientific form otherwise, as the files have always been written.
void write_real(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent > 15) {
    out += sci;  // already "d[.ddd]e±XX" with at least two exponent digits
    return;
  }
  std::string_view mantissa = sci.substr(0, e_pos);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len, std::string::npos);
  }
}

void write_value(std::string& out, const Json& v, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      write_real(out, v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      throw std::runtime_error("binary values cannot be written as JSON");
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        write_value(out, item, depth + 1);
      }
      out += '\n';
      out.append(2 * depth, ' ');
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        write_string(out, key);
        out += ": ";
        write_value(out, item, depth + 1);
      }
      out += '\n';
      out.append(2 * depth, ' ');
      out += '}';
      return;
    }
  }
}

// Input stream over the caller's text. Unlike rapidjson::StringStream it is not copied into the
// parser's locals (the default stream traits), so its position is current inside the handler.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}
  [[nodiscard]] Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  Ch Take() { return cur_ == end_ ? '\0' : *cur_++; }
  [[nodiscard]] std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
  // Writing is never used: the reader does not parse in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

// SAX handler that builds an ordered document. Containers are filled in place: a pointer to a
// container stays valid while it is on the stack because only the innermost one grows.
class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, const TextStream& stream) : text_(text), stream_(stream) {}

  bool Null() { return add(Json(nullptr)); }
  bool Bool(bool b) { return add(Json(b)); }
  bool Int(int i) { return add(Json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return add(Json(static_cast<std::uint64_t>(u))); }
  bool Int64(std::int64_t i) { return add(Json(i)); }
  bool Uint64(std::uint64_t u) { return add(Json(u)); }
  bool Double(double d) {
    if (!std::isfinite(d) && !special_word_ok(d)) return false;
    return add(Json(d));
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) { return add(Json(std::string(s, len))); }
  bool StartObject() { return open(Json::object()); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    key_.assign(s, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

  [[nodiscard]] Json take() { return std::move(root_); }
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  // The reader also takes "Inf", "-Inf" and "-NaN"; only NaN, Infinity and -Infinity are words
  // of the format. The number has just been consumed, so the text before the stream's position
  // is its spelling.
  bool special_word_ok(double d) {
    const std::string_view before = text_.substr(0, stream_.Tell());
    const auto ends_with = [&](std::string_view w) { return before.ends_with(w); };
    bool ok = false;
    if (std::isnan(d)) {
      ok = ends_with("NaN") && !ends_with("-NaN");
    } else if (d > 0) {
      ok = ends_with("Infinity") && !ends_with("-Infinity");
    } else {
      ok = ends_with("-Infinity");
    }
    if (!ok) problem_ = "invalid number at offset " + std::to_string(stream_.Tell());
    return ok;
  }

  Json* add(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];  // a repeated key keeps its first place and takes the last value
    slot = std::move(v);
    return &slot;
  }
  bool open(Json&& container) {
    stack_.push_back(add(std::move(container)));
    return true;
  }

  std::string_view text_;
  const TextStream& stream_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string problem_;
};

}  // namespace

std::string dump_json(const Json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

Json parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw std::runtime_error("invalid JSON: the text starts with a UTF-8 byte-order mark");
  }
  // The reader takes a NUL byte for the end of the text; no valid JSON text holds one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw std::runtime_error("invalid JSON: NUL byte at offset " + std::to_string(nul));
  }
  TextStream stream(text);
  DocumentBuilder builder(text, stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    if (!builder.problem().empty()) throw std::runtime_error("invalid JSON: " + builder.problem());
    if (result.Code() == rapidjson::kParseErrorStringInvalidEncoding) {
      throw std::runtime_error("invalid JSON: the text is not valid UTF-8 (at offset " +
                               std::to_string(result.Offset()) + ")");
    }
    throw std::runtime_error(std::string("invalid JSON: ") + rapidjson::GetParseError_En(result.Code()) +
                             " (at offset " + std::to_string(result.Offset()) + ")");
  }
  return builder.take();
}

}  // namespace skimrook
