#include "html_page.h"

#include "ascii.h"

namespace skimrook {
namespace {

constexpr std::string_view kStyle = R"(body {
  margin: 0;
  padding: 24px;
  font-family: Arial, sans-serif;
  background: #0b0e12;
  color: #e6edf3;
}
h1, h2 {
  margin: 0 0 16px;
}
.summary {
  background: #121821;
  border: 1px solid #233041;
  border-radius: 12px;
  padding: 16px;
  margin-bottom: 24px;
}
.card {
  background: #121821;
  border: 1px solid #233041;
  border-radius: 12px;
  padding: 16px;
  margin-bottom: 16px;
}
.thumb {
  margin-top: 12px;
  overflow: auto;
  border-radius: 8px;
  background: #000;
  padding: 8px;
}
.thumb img {
  max-width: 100%;
  height: auto;
  display: block;
}
a {
  color: #6cb6ff;
}
table {
  width: 100%;
  border-collapse: collapse;
  background: #121821;
  border: 1px solid #233041;
}
th, td {
  border: 1px solid #233041;
  padding: 8px;
  text-align: left;
  vertical-align: top;
}
.error {
  color: #ff8e8e;
  margin-top: 8px;
}
)";

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string path_as_url(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c) || byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/') {
      out += c;
    } else {
      out += '%';
      append_hex_byte(out, byte, HexCase::kUpper);
    }
  }
  return out;
}

std::optional<std::string> relative_url(const std::filesystem::path& file, const std::filesystem::path& dir) {
  if (file.empty() || dir.empty()) return std::nullopt;
  const std::filesystem::path target = file.lexically_normal();
  std::filesystem::path from = dir.lexically_normal();
  if (!from.has_filename()) from = from.parent_path();  // a trailing "/" names no further folder
  const std::filesystem::path relative = target.lexically_relative(from);
  if (relative.empty() || target.is_absolute() != from.is_absolute()) return std::nullopt;
  return path_as_url(relative.generic_string());
}

std::string html_page_start(std::string_view title, std::string_view heading, std::string_view extra_style) {
  std::string out = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)";
  out += html_escape(title);
  out += R"(</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
)";
  out += kStyle;
  out += extra_style;
  out += "</style>\n</head>\n<body>\n<h1>";
  out += html_escape(heading);
  out += "</h1>\n";
  return out;
}

}  // namespace skimrook
