#include "reporter.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include "ascii.h"
#include "files.h"
#include "html_page.h"
#include "json_style.h"
#include "png_size.h"
#include "utils.h"

namespace skimrook {
namespace {

// A whole number as the card shows it: "-" when it is not known, and empty text in the stopped
// form, where nothing was measured.
std::string measure_text(const PageResult& page, const std::optional<long long>& value) {
  // page_card adds the unit itself, so a stopped page's card reads "Height: px", an unknown height
  // "-px" and a known one, say, "1800px".
  if (page.stopped()) return "";
  return value ? std::to_string(*value) : "-";
}

// The last component of a screenshot path; trailing slashes do not count as a component.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "out/shots/001.png" this gives "001.png". A lone "/" survives the loop above, which keeps
  // at least one character, and gives an empty name.
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The image source of a page's screenshot: its path relative to the folder the report is saved
// in, so the image shows whatever the output folders are named. Without that folder (or when
// only one of the two paths is absolute) the report is taken to sit in a folder next to one
// named "screenshots".
std::string image_source(std::string_view screenshot, const std::filesystem::path& report_dir) {
  // The result is ready for the src attribute, and page_card inserts it as it is; escaping it
  // there again would garble an & in the path.
  if (screenshot.empty()) return "../";
  if (const auto relative = relative_url(std::filesystem::path(screenshot), report_dir)) return html_escape(*relative);
  return "../" + html_escape("screenshots/" + last_component(screenshot));
}

// What lets a report of thousands of full-page screenshots open at once: the browser decodes only
// the pictures near the view, off its main thread, and, knowing each picture's size from the
// PNG's header, lays out the whole page with a box of the right height for every picture before
// any of them loads. A screenshot that cannot be read as a PNG goes without a size.
std::string image_loading(const std::string& screenshot) {
  std::string out = " loading=\"lazy\" decoding=\"async\"";
  if (screenshot.empty()) return out;
  if (const std::optional<PngSize> size = png_size(screenshot)) {
    out += " width=\"" + std::to_string(size->width) + "\" height=\"" + std::to_string(size->height) + "\"";
  }
  return out;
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
  out += sp12 + "<div><strong>" + html_escape(title) + "</strong></div>\n";
  out += sp12 + "<div><a href=\"" + html_escape(url_final) + "\" target=\"_blank\" rel=\"noopener noreferrer\">" +
         html_escape(url_final) + "</a></div>\n";
  out += sp12 + "<div>Status: " + html_escape(status) + " | Height: " + html_escape(height) +
         "px | Time: " + html_escape(elapsed) + " ms</div>\n";
  out += sp12;
  if (!error.empty()) out += "<div class='error'>Error: " + html_escape(error) + "</div>";
  out += "\n";
  out += sp10 + "</div>\n";
  out += sp10 + "<div class=\"thumb\">\n";
  out +=
      sp12 + "<img src=\"" + img_src + "\" alt=\"" + html_escape(title) + "\"" + image_loading(page.screenshot) + ">\n";
  out += sp10 + "</div>\n";
  out += sp8 + "</div>\n";
  out += sp8;
  return out;
}

std::string file_row(const FileResult& file) {
  // Only an unknown size shows as "-"; a known size of 0 still goes through human_bytes. The other
  // absent values become empty cells.
  const std::string size_text =
      file.size_bytes ? human_bytes(std::optional<double>(static_cast<double>(*file.size_bytes))) : "-";
  return "<tr><td>" + html_escape(file.url) + "</td><td>" + html_escape(status_text(file.status)) + "</td><td>" +
         html_escape(file.content_type.value_or("")) + "</td><td>" + html_escape(size_text) + "</td><td>" +
         html_escape(file.saved_to.value_or("")) + "</td><td>" + html_escape(file.error.value_or("")) + "</td></tr>";
}

}  // namespace

std::string build_html_report(const RunRecord& data, const std::filesystem::path& report_dir) {
  // html_page_start begins the document, while the closing body and html tags are written at the
  // end of this function, so the two must stay matched.
  std::string out = html_page_start("Skimrook Report", "Skimrook Run Report") + "<div class=\"summary\">\n";
  out += "  <div><strong>Run ID:</strong> " + html_escape(data.run_id) + "</div>\n";
  out += "  <div><strong>Started:</strong> " + html_escape(data.started_at) + "</div>\n";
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
  for (const std::string& error : data.errors) out += "<li>" + html_escape(error) + "</li>";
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

// Each call puts a new file under the name, so the caller must carry the result forward: starting
// from file A, the first save places B and returns it, and a second save that still passed A would
// fail because B now holds the name. If writing or placing throws, `file` is destroyed unplaced
// and its temporary file is removed.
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
  // If the name is taken, place_new fails instead of trying a numbered one, and the destructor of
  // `file` then removes the temporary file.
  PendingFile file(reports, name);
  file.write(build_html_report(payload, report_path.parent_path()));
  (void)file.place_new(name, false);
}

}  // namespace skimrook
