#include "changes_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "html_page.h"
#include "png_size.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// The changes report's own rules, after the reports' style sheet.
constexpr std::string_view kChangesStyle = R"(.pair {
  display: flex;
  gap: 12px;
  flex-wrap: wrap;
}
.pair figure {
  margin: 0;
  flex: 1 1 320px;
}
.lines {
  margin-top: 12px;
}
.lines pre {
  white-space: pre-wrap;
  word-break: break-word;
  background: #0b0e12;
  border: 1px solid #233041;
  border-radius: 8px;
  padding: 8px;
  margin: 4px 0;
}
.removed {
  color: #ff8e8e;
}
.added {
  color: #8ee59a;
}
.what {
  margin-top: 8px;
}
)";

Json optional_number(const std::optional<long long>& value) { return value ? Json(*value) : Json(); }

std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

// A file's link from the report: relative to the report's folder where that can be made.
std::string file_href(const std::string& file, const fs::path& report_dir) {
  if (const auto relative = relative_url(fs::path(file), report_dir)) return html_escape(*relative);
  return html_escape(path_as_url(file));
}

std::string percent_text(double fraction) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f%%", fraction * 100.0);
  return buffer;
}

// "old -> new" lines for the fields that changed, then the picture's and the text's figures.
std::string change_details(const PageChange& change) {
  std::string out;
  const auto row = [&out](std::string_view label, std::string_view from, std::string_view to) {
    out += "    <div>" + html_escape(label) + ": " + html_escape(from) + " &rarr; " + html_escape(to) + "</div>\n";
  };
  for (const std::string& what : change.what) {
    if (what == "status") {
      row("Status", status_text(change.before.status), status_text(change.after.status));
    } else if (what == "url_final") {
      row("Final URL", text_or(change.before.url_final, "(none)"), text_or(change.after.url_final, "(none)"));
    } else if (what == "title") {
      row("Title", text_or(change.before.title, "(no title)"), text_or(change.after.title, "(no title)"));
    } else if (what == "screenshot" && change.changed_fraction) {
      out += "    <div>Screenshot: " + percent_text(*change.changed_fraction) + " of the area changed, in " +
             std::to_string(change.regions.size()) + " region(s)</div>\n";
    } else if (what == "text" && change.text_added && change.text_removed) {
      out += "    <div>Text: " + std::to_string(*change.text_removed) + " line(s) removed, " +
             std::to_string(*change.text_added) + " line(s) added</div>\n";
    }
  }
  return out;
}

std::string lines_block(std::string_view heading, std::string_view css_class, const std::vector<std::string>& lines,
                        const std::optional<long long>& total) {
  if (!total || *total == 0) return "";
  std::string out = "    <div class=\"lines\"><strong>" + html_escape(heading) + " (" + std::to_string(*total) +
                    ")</strong>\n    <pre class=\"" + std::string(css_class) + "\">";
  for (const std::string& line : lines) out += html_escape(line) + "\n";
  out += "</pre>\n";
  const long long rest = *total - static_cast<long long>(lines.size());
  if (rest > 0) out += "    <div>&hellip; and " + std::to_string(rest) + " more line(s)</div>\n";
  out += "    </div>\n";
  return out;
}

// A run where most pages changed has two thumbnails a page: as in the run's report, they are
// decoded only near the view and off the main thread, and each is given the size its PNG's header
// states (read from the file beside the report) so that the page is laid out before they load.
std::string image_loading(const fs::path& file) {
  std::string out = " loading=\"lazy\" decoding=\"async\"";
  if (const std::optional<PngSize> size = png_size(file)) {
    out += " width=\"" + std::to_string(size->width) + "\" height=\"" + std::to_string(size->height) + "\"";
  }
  return out;
}

std::string figure(std::string_view caption, const std::string& thumbnail, const fs::path& report_dir) {
  std::string out = "      <figure><figcaption>" + html_escape(caption) + "</figcaption>\n";
  if (thumbnail.empty()) {
    out += "        <div class=\"thumb\">No picture to show.</div>\n";
  } else {
    out += "        <div class=\"thumb\"><img src=\"" + html_escape(path_as_url(thumbnail)) + "\" alt=\"" +
           html_escape(caption) + "\"" + image_loading(report_dir / thumbnail) + "></div>\n";
  }
  out += "      </figure>\n";
  return out;
}

std::string change_card(const PageChange& change, const ChangeThumbnails& thumbnails, const fs::path& report_dir) {
  const std::string title = text_or(change.after.title, text_or(change.before.title, "(no title)"));
  std::string what;
  for (const std::string& name : change.what) what += (what.empty() ? "" : ", ") + name;
  std::string out = "<div class=\"card\">\n";
  out += "  <div class=\"meta\">\n";
  out += "    <div><strong>" + html_escape(title) + "</strong></div>\n";
  out += "    <div><a href=\"" + html_escape(change.url) + "\" target=\"_blank\" rel=\"noopener noreferrer\">" +
         html_escape(change.url) + "</a></div>\n";
  out += "    <div class=\"what\">Changed: " + html_escape(what) + "</div>\n";
  out += change_details(change);
  out += "  </div>\n";
  out += "  <div class=\"pair\">\n";
  out += figure("Before", thumbnails.before, report_dir);
  out += figure("After", thumbnails.after, report_dir);
  out += "  </div>\n";
  out += lines_block("Lines removed", "removed", change.lines_removed, change.text_removed);
  out += lines_block("Lines added", "added", change.lines_added, change.text_added);
  out += "</div>\n";
  return out;
}

std::string page_list(const std::vector<PageLink>& pages, const fs::path& report_dir, std::string_view none) {
  if (pages.empty()) return "<p>" + html_escape(none) + "</p>\n";
  std::string out = "<ul>\n";
  for (const PageLink& page : pages) {
    out += "<li><a href=\"" + html_escape(page.url) + "\" target=\"_blank\" rel=\"noopener noreferrer\">" +
           html_escape(page.url) + "</a>";
    if (!page.screenshot.empty()) out += " (<a href=\"" + file_href(page.screenshot, report_dir) + "\">screenshot</a>)";
    out += "</li>\n";
  }
  out += "</ul>\n";
  return out;
}

bool is_regular_file_here(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::symlink_status(path, ec));
}

// Whatever save_changes_report has placed, removed again unless it is kept.
class WrittenFiles {
 public:
  WrittenFiles() = default;
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;
  ~WrittenFiles() {
    if (kept_) return;
    for (const auto& [fd, name] : files_) (void)::unlinkat(fd, name.c_str(), 0);
    if (folder_parent_ >= 0) (void)::unlinkat(folder_parent_, folder_.c_str(), AT_REMOVEDIR);
  }
  void file(int folder_fd, std::string name) { files_.emplace_back(folder_fd, std::move(name)); }
  void folder(int parent_fd, std::string name) {
    folder_parent_ = parent_fd;
    folder_ = std::move(name);
  }
  void keep() { kept_ = true; }

 private:
  std::vector<std::pair<int, std::string>> files_;
  int folder_parent_ = -1;
  std::string folder_;
  bool kept_ = false;
};

// Writes `bytes` as `name` in `folder`, never over anything, and notes it in `written`.
fs::path place(const OutputFolder& folder, const std::string& name, std::string_view bytes, WrittenFiles& written) {
  PendingFile file(folder, name);
  file.write(bytes);
  const std::string placed = file.place_new(name, false);
  written.file(folder.fd(), placed);
  return folder.path() / placed;
}

std::string thumbnail_name(std::size_t index, std::string_view side) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%03zu_", index + 1);
  return buffer + std::string(side) + ".png";
}

}  // namespace

Json to_json(const RunChanges& changes) {
  Json out = Json::object();
  out["run_id"] = changes.run_id;
  out["compared_with"] = changes.compared_with;
  out["added"] = Json::array();
  for (const PageLink& page : changes.added) out["added"].push_back(page.url);
  out["removed"] = Json::array();
  for (const PageLink& page : changes.removed) out["removed"].push_back(page.url);
  out["changed"] = Json::array();
  for (const PageChange& change : changes.changed) {
    Json page = Json::object();
    page["url"] = change.url;
    page["what"] = change.what;
    page["changed_fraction"] = change.changed_fraction ? Json(*change.changed_fraction) : Json();
    page["regions"] = Json::array();
    for (const PixelRect& r : change.regions) page["regions"].push_back(Json::array({r.x, r.y, r.width, r.height}));
    page["text_added"] = optional_number(change.text_added);
    page["text_removed"] = optional_number(change.text_removed);
    out["changed"].push_back(std::move(page));
  }
  out["unchanged"] = changes.unchanged;
  return out;
}

std::string build_changes_html(const RunChanges& changes, const std::vector<ChangeThumbnails>& thumbnails,
                               const fs::path& report_dir) {
  std::string out = html_page_start("Skimrook Changes", "Changes since run " + changes.compared_with, kChangesStyle);
  out += "<div class=\"summary\">\n";
  out += "  <div><strong>Run ID:</strong> " + html_escape(changes.run_id) + "</div>\n";
  out += "  <div><strong>Compared with run:</strong> " + html_escape(changes.compared_with) + "</div>\n";
  out += "  <div><strong>Added:</strong> " + std::to_string(changes.added.size()) + "</div>\n";
  out += "  <div><strong>Removed:</strong> " + std::to_string(changes.removed.size()) + "</div>\n";
  out += "  <div><strong>Changed:</strong> " + std::to_string(changes.changed.size()) + "</div>\n";
  out += "  <div><strong>Unchanged:</strong> " + std::to_string(changes.unchanged) + "</div>\n";
  out += "</div>\n\n<h2>Changed Pages</h2>\n";
  if (changes.changed.empty()) out += "<p>No page changed.</p>\n";
  for (std::size_t i = 0; i < changes.changed.size(); ++i) {
    out += change_card(changes.changed[i], i < thumbnails.size() ? thumbnails[i] : ChangeThumbnails{}, report_dir);
  }
  out += "\n<h2>Added Pages</h2>\n" + page_list(changes.added, report_dir, "No page added.");
  out += "\n<h2>Removed Pages</h2>\n" + page_list(changes.removed, report_dir, "No page removed.");
  out += "</body>\n</html>\n";
  return out;
}

ChangesFiles save_changes_report(const OutputFolder& logs, const OutputFolder& reports, const RunChanges& changes) {
  const std::string stem = "run_" + changes.run_id + ".changes";
  ChangesFiles files;
  std::optional<OutputFolder> thumbs;  // outlives `written`, which may remove its files
  WrittenFiles written;

  if (::mkdirat(reports.fd(), stem.c_str(), 0755) != 0) {
    throw std::runtime_error("Cannot make the folder " + (reports.path() / stem).string() + ": " +
                             std::strerror(errno));
  }
  written.folder(reports.fd(), stem);
  thumbs.emplace(reports.path() / stem);

  std::vector<ChangeThumbnails> shown;
  for (std::size_t i = 0; i < changes.changed.size(); ++i) {
    const PageChange& change = changes.changed[i];
    ChangeThumbnails names;
    const auto add = [&](const std::string& screenshot, std::string_view side, const std::vector<PixelRect>& outline) {
      if (!is_regular_file_here(screenshot)) return std::string();
      std::string png;
      try {
        png = thumbnail_png(screenshot, kChangesThumbnailWidth, outline);
      } catch (const std::exception&) {
        return std::string();  // a picture that cannot be read goes without its thumbnail
      }
      const std::string name = thumbnail_name(i, side);
      files.thumbnails.push_back(place(*thumbs, name, png, written));
      return stem + "/" + name;
    };
    names.before = add(change.before.screenshot, "before", {});
    names.after = add(change.after.screenshot, "after", change.regions);
    shown.push_back(std::move(names));
  }

  files.json = place(logs, stem + ".json", dump_json(to_json(changes)), written);
  files.html = place(reports, stem + ".html", build_changes_html(changes, shown, reports.path()), written);
  written.keep();
  return files;
}

}  // namespace skimrook
