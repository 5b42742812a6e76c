#pragma once
// What the run's HTML pages share: the dark style, the escaping of text, and the way a page names
// a file beside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skimrook {

// The HTML escaping rule of the reports: & < > " ' as entities, in that order, nothing else.
[[nodiscard]] std::string html_escape(std::string_view text);

// A relative path as the path part of a URL: bytes other than unreserved ones and "/" are
// percent-encoded, so a folder name holding "#", "?", "%" or a space still names the file.
[[nodiscard]] std::string path_as_url(std::string_view path);

// The path of `file` relative to the folder `dir`, as a URL path (not yet HTML-escaped); nullopt
// when none can be made (one path absolute and the other not, or either empty).
[[nodiscard]] std::optional<std::string> relative_url(const std::filesystem::path& file,
                                                      const std::filesystem::path& dir);

// The start of a report page, up to and with its <h1>: the document head with `title`, the
// reports' style sheet followed by `extra_style` (rules of the page's own), and <body>.
[[nodiscard]] std::string html_page_start(std::string_view title, std::string_view heading,
                                          std::string_view extra_style = {});

}  // namespace skimrook
