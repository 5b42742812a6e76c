// Link extraction speed on a generated 5 MB page with 50,000 anchors: the bare HTML parse
// against the whole of extract_links.

#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "crawler.h"

namespace {

std::string make_page() {
  std::string html = "<!DOCTYPE html><html><head><title>Links</title></head><body>\n";
  int i = 0;
  while (i < 50'000) {
    html += "<div><p>Entry " + std::to_string(i) + " &amp; text</p><a href=\"/s/" + std::to_string(i % 500) + "/page-" +
            std::to_string(i) + ".html#part\">item</a></div>\n";
    ++i;
  }
  // Plain text fills the rest of the 5 MB.
  while (html.size() < 5'000'000) html += "<p>Text between the link lists, words and more words here.</p>\n";
  return html + "</body></html>";
}

template <typename F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string html = make_page();
  size_t anchors = 0;
  for (size_t p = html.find("<a "); p != std::string::npos; p = html.find("<a ", p + 1)) ++anchors;
  const double mb = static_cast<double>(html.size()) / 1e6;

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // as extract_links parses
  const double parse = best_seconds(5, [&] {
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  });
  const double parse_default = best_seconds(3, [&] {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  });
  size_t found = 0;
  const double whole =
      best_seconds(5, [&] { found = skimrook::extract_links("https://example.com/start", html).size(); });

  std::printf("page: %.2f MB, %zu anchors, %zu distinct links\n", mb, anchors, found);
  std::printf("bare parse (default options): %.1f MB/s\n", mb / parse_default);
  std::printf("bare parse (as extract_links): %.1f MB/s\n", mb / parse);
  std::printf("extract_links:                 %.1f MB/s (%.0f%% of the bare parse)\n", mb / whole,
              100.0 * parse / whole);
  return 0;
}
