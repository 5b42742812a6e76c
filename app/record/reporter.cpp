#include "reporter.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include "ascii.h"
#include "files.h"
#include "json_style.h"
#include "utils.h"

namespace skimrook {
namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Skimrook Report</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body {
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
</style>
</head>
<body>
<h1>Skimrook Run Report</h1>
<div class="summary">
)";

// The HTML escaping rule of the report: these five characters, in this order, nothing else.
std::string escape(std::string_view text) {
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

// A whole number as the card shows it: "-" when it is not known, and empty text in the stopped
// form, where nothing was measured.
std::string measure_text(const PageResult& page, const std::optional<long long>& value) {
  if (page.stopped()) return "";
  return value ? std::to_string(*value) : "-";
}

// The last component of a screenshot path; trailing slashes do not count as a component.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A relative path as the path part of a URL: bytes other than unreserved ones and "/" are
// percent-encoded, so a folder name holding "#", "?", "%" or a space still names the file.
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

// The image source of a page's screenshot: its path relative to the folder the report is saved
// in, so the image shows whatever the output folders are named. Without that folder (or when
// only one of the two paths is absolute) the report is taken to sit in a folder next to one
// named "screenshots".
std::string image_source(std::string_view screenshot, const std::filesystem::path& report_dir) {
  if (screenshot.empty()) return "../";
  if (!report_dir.empty()) {
    const std::filesystem::path shot = std::filesystem::path(screenshot).lexically_normal();
    std::filesystem::path dir = report_dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();  // a trailing "/" names no further folder
    const std::filesystem::path relative = shot.lexically_relative(dir);
    if (!relative.empty() && shot.is_absolute() == dir.is_absolute()) {
      return escape(path_as_url(relative.generic_string()));
    }
  }
  return "../" + escape("screenshots/" + last_component(screenshot));
}

std::string page_card(const PageResult& page, const std::filesystem::path& report_dir) {
  const std::string title = page.title && !page.title->empty() ? *page.title : "(no title)";
  const std::string url_final = page.url_final && !page.url_final->empty() ? *page.url_final : page.url_requested;
  const std::string_view status = status_text(page.status);
  const std::string height = measure_text(page, page.page_height);
  const std::string elapsed = measure_text(page, page.elapsed_ms);
  const std::string error = page.error.value_or("");
  const std::string img_src = image_source(page.screenshot, report_dir);

  const std::string sp8(8, ' ');
  const std::string sp10(10, ' ');
  const std::string sp12(12, ' ');
  std::string out = "\n";
  out += sp8 + "<div class=\"card\">\n";
  out += sp10 + "<div class=\"meta\">\n";
  out += sp12 + "<div><strong>" + escape(title) + "</strong></div>\n";
  out += sp12 + "<div><a href=\"" + escape(url_final) + "\" target=\"_blank\" rel=\"noopener noreferrer\">" +
         escape(url_final) + "</a></div>\n";
  out += sp12 + "<div>Status: " + escape(status) + " | Height: " + escape(height) + "px | Time: " + escape(elapsed) +
         " ms</div>\n";
  out += sp12;
  if (!error.empty()) out += "<div class='error'>Error: " + escape(error) + "</div>";
  out += "\n";
  out += sp10 + "</div>\n";
  out += sp10 + "<div class=\"thumb\">\n";
  out += sp12 + "<img src=\"" + img_src + "\" alt=\"" + escape(title) + "\">\n";
  out += sp10 + "</div>\n";
  out += sp8 + "</div>\n";
  out += sp8;
  return out;
}

std::string file_row(const FileResult& file) {
  const std::string size_text =
      file.size_bytes ? human_bytes(std::optional<double>(static_cast<double>(*file.size_bytes))) : "-";
  return "<tr><td>" + escape(file.url) + "</td><td>" + escape(status_text(file.status)) + "</td><td>" +
         escape(file.content_type.value_or("")) + "</td><td>" + escape(size_text) + "</td><td>" +
         escape(file.saved_to.value_or("")) + "</td><td>" + escape(file.error.value_or("")) + "</td></tr>";
}

}  // namespace

std::string build_html_report(const RunRecord& data, const std::filesystem::path& report_dir) {
  std::string out(kHead);
  out += "  <div><strong>Run ID:</strong> " + escape(data.run_id) + "</div>\n";
  out += "  <div><strong>Started:</strong> " + escape(data.started_at) + "</div>\n";
  out += "  <div><strong>Pages attempted:</strong> " + std::to_string(data.pages.size()) + "</div>\n";
  out += "  <div><strong>Files handled:</strong> " + std::to_string(data.files.size()) + "</div>\n";
  out += "  <div><strong>Errors:</strong> " + std::to_string(data.errors.size()) + "</div>\n";
  out += "</div>\n\n<h2>Captured Pages</h2>\n";

  if (data.pages.empty()) out += "<p>No pages captured.</p>";
  for (const PageResult& page : data.pages) out += page_card(page, report_dir);
  out += "\n\n<h2>Downloaded Files</h2>\n<table>\n";
  out +=
      "<thead><tr><th>URL</th><th>Status</th><th>Content Type</th><th>Size</th><th>Saved To</th><th>Error</th>"
      "</tr></thead>\n<tbody>\n";

  if (data.files.empty()) out += "<tr><td colspan=\"6\">No files downloaded.</td></tr>";
  for (const FileResult& file : data.files) out += file_row(file);
  out += "\n</tbody>\n</table>\n\n<h2>Errors</h2>\n<ul>\n";

  if (data.errors.empty()) out += "<li>No errors recorded.</li>";
  for (const std::string& error : data.errors) out += "<li>" + escape(error) + "</li>";
  out += "\n</ul>\n</body>\n</html>";
  return out;
}

namespace {

void write_with_parents(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) ensure_dir(path.parent_path());
  write_file(path, bytes);
}

}  // namespace

void save_json_log(const std::filesystem::path& log_path, const RunRecord& payload) {
  write_with_parents(log_path, dump_json(to_json(payload)));
}

Reservation save_json_log(const OutputFolder& logs, const Reservation& own, const RunRecord& payload) {
  PendingFile file(logs, own.name);
  file.write(dump_json(to_json(payload)));
  return file.place_over(own.name, own.id);
}

void save_html_report(const std::filesystem::path& report_path, const RunRecord& payload) {
  write_with_parents(report_path, build_html_report(payload, report_path.parent_path()));
}

void save_html_report(const OutputFolder& reports, std::string_view name, const RunRecord& payload) {
  const std::filesystem::path report_path = reports.path() / std::string(name);
  PendingFile file(reports, name);
  file.write(build_html_report(payload, report_path.parent_path()));
  (void)file.place_new(name, false);
}

}  // namespace skimrook
