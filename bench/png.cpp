// What PNG encoding costs in the browser, and what it gives: each page is laid out at its full
// height, as a capture does, then shot with Page.captureScreenshot's optimizeForSpeed on and off,
// taking turns (five shots each, or as many as the first argument says). Prints the median time of
// the screenshot command, the file size and whether the decoded pixels of the two are identical.
// For comparison, the fast PNG's pixels are also encoded again in this process with zlib at level 9
// and each row's best PNG filter (what a re-encoding step after the capture would cost and give).
// The pages: the short and the 30,000 px pages of bench_capture (flat colour bands), and a
// 12,000 px page of text and tables, nearer to what real sites paint.
// The browser is the one a capture would use; SKIMROOK_FULL_BROWSER=1 picks the full browser.

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "browser_process.h"

using namespace skimrook;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts its own copy, so the caller's list keeps its order. An even count averages the two middle
// values: 10, 20, 40, 80 gives 30. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<int, 256> table{};
  // -1 marks a character outside the alphabet. With the array's zero default, padding and line
  // breaks would read as "A".
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const int v = table[static_cast<unsigned char>(c)];
    // Skipping instead of stopping lets "=" and whitespace pass. Bits left over at the end are
    // dropped: "TWE=" yields "Ma" and leaves two unused bits.
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Fewer than 8 bits stay pending after this step. The buffer is not cleared: bytes already
      // written are masked off here and later shifted out of the unsigned value, which may wrap
      // without harm.
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

unsigned be32(const unsigned char* p) {
  // Most significant byte first, as PNG stores its integers. Widening to unsigned before the shift
  // keeps a first byte of 128 or more out of a signed int's sign bit.
  return (unsigned{p[0]} << 24) | (unsigned{p[1]} << 16) | (unsigned{p[2]} << 8) | p[3];
}

int paeth(int a, int b, int c) {
  // These are the distances of a + b - c from a, b and c, simplified. With a=10, b=20, c=12 they
  // are 8, 2 and 6, so b is chosen. Ties must go to a, then b, then c, or the rows would not match
  // what other PNG coders produce.
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// The pixels of an 8-bit RGB or RGBA PNG, row after row, as RGBA; empty when it cannot be read.
struct Pixels {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

Pixels decode(const std::string& png) {
  Pixels out;
  // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk, so the fixed offsets read below
  // are in range.
  if (png.size() < 33) return out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
  out.width = be32(bytes + 16);
  out.height = be32(bytes + 20);
  const int colour = bytes[25];
  // Byte 24 is the bit depth and byte 25 the colour type: 2 is RGB, 6 is RGBA. Returning a fresh
  // value drops the width and height already stored in `out`.
  if (bytes[24] != 8 || (colour != 2 && colour != 6)) return {};
  const size_t bpp = colour == 6 ? 4 : 3;
  const size_t stride = out.width * bpp;
  std::string data;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence the 12 bytes
  // beyond the data. The IDAT parts are joined before inflating because together they form one
  // zlib stream.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const size_t length = be32(bytes + pos);
    if (std::memcmp(bytes + pos + 4, "IDAT", 4) == 0) data.append(png, pos + 8, length);
    pos += length + 12;
  }
  // Each row carries one filter byte before its pixels: an RGB row 1440 pixels wide takes 4321
  // bytes.
  std::vector<unsigned char> raw((stride + 1) * out.height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK) return {};
  // The row above the first one counts as zeros, so `previous` starts that way.
  std::vector<unsigned char> line(stride), previous(stride, 0);
  out.rgba.reserve(size_t{out.width} * out.height * 4);
  for (unsigned y = 0; y < out.height; ++y) {
    const unsigned char* row = raw.data() + y * (stride + 1);
    for (size_t i = 0; i < stride; ++i) {
      // a is the same channel one pixel to the left, b the byte above, c the one above a. Left of
      // the first pixel they count as 0. They come from rebuilt bytes, so the row must be undone
      // from left to right.
      const int a = i >= bpp ? line[i - bpp] : 0, b = previous[i], c = i >= bpp ? previous[i - bpp] : 0;
      const int predicted = row[0] == 1   ? a
                            : row[0] == 2 ? b
                            : row[0] == 3 ? (a + b) / 2
                            : row[0] == 4 ? paeth(a, b, c)
                                          : 0;
      // The sum wraps modulo 256, which the filters rely on: a stored 10 with a prediction of 250
      // gives 4.
      line[i] = static_cast<unsigned char>(row[i + 1] + predicted);
    }
    for (unsigned x = 0; x < out.width; ++x) {
      for (size_t k = 0; k < 3; ++k) out.rgba.push_back(line[x * bpp + k]);
      // An RGB file gets full opacity, so an RGB and an RGBA file of the same opaque picture
      // compare equal.
      out.rgba.push_back(bpp == 4 ? line[x * bpp + 3] : 255);
    }
    previous = line;
  }
  return out;
}

// An RGB PNG of `pixels` (alpha left out: a screenshot is opaque), each row with the filter whose
// bytes sum smallest as signed values, deflated at `level`. Its size in bytes.
size_t encode_size(const Pixels& pixels, int level) {
  const size_t stride = size_t{pixels.width} * 3;
  std::vector<unsigned char> filtered;
  filtered.reserve((stride + 1) * pixels.height);
  std::vector<unsigned char> line(stride), previous(stride, 0), best, candidate(stride);
  for (unsigned y = 0; y < pixels.height; ++y) {
    for (unsigned x = 0; x < pixels.width; ++x) {
      for (int k = 0; k < 3; ++k) line[x * 3 + k] = pixels.rgba[(size_t{y} * pixels.width + x) * 4 + k];
    }
    // -1 means no filter has been tried yet. The strict comparison below keeps the lower-numbered
    // filter on a tie.
    long best_sum = -1;
    int best_filter = 0;
    for (int filter = 0; filter <= 4; ++filter) {
      long sum = 0;
      for (size_t i = 0; i < stride; ++i) {
        // The neighbours come from the unfiltered rows, not from `candidate`, because a decoder
        // predicts from the pixels it has rebuilt.
        const int a = i >= 3 ? line[i - 3] : 0, b = previous[i], c = i >= 3 ? previous[i - 3] : 0;
        const int predicted = filter == 1   ? a
                              : filter == 2 ? b
                              : filter == 3 ? (a + b) / 2
                              : filter == 4 ? paeth(a, b, c)
                                            : 0;
        candidate[i] = static_cast<unsigned char>(line[i] - predicted);
        // Read as signed, a byte of 255 costs 1 rather than 255, so small steps down count as
        // cheaply as small steps up.
        sum += std::abs(static_cast<signed char>(candidate[i]));
      }
      if (best_sum < 0 || sum < best_sum) {
        best_sum = sum;
        best_filter = filter;
        best = candidate;
      }
    }
    filtered.push_back(static_cast<unsigned char>(best_filter));
    filtered.insert(filtered.end(), best.begin(), best.end());
    previous = line;
  }
  // compressBound gives the worst-case size, so the output fits even when the data does not
  // shrink. `size` goes into compress2 as the capacity and comes back as the length used.
  uLongf size = compressBound(filtered.size());
  std::vector<unsigned char> deflated(size);
  if (compress2(deflated.data(), &size, filtered.data(), filtered.size(), level) != Z_OK) return 0;
  return size + 8 + 25 + 12 + 12;  // signature, IHDR, one IDAT's frame, IEND
}

std::string text_page() {
  std::string html =
      "<!doctype html><html><head><title>text</title><style>body{font:16px/1.5 sans-serif;margin:40px;"
      "max-width:900px}table{border-collapse:collapse}td{border:1px solid #ccc;padding:4px 8px}"
      "h2{color:#246}</style></head><body>";
  for (int section = 0; section < 40; ++section) {
    html += "<h2>Section " + std::to_string(section + 1) + "</h2>";
    for (int p = 0; p < 3; ++p) {
      html += "<p>";
      // The test for 7 comes first, so word 35 is "archive" although 5 divides it too. The text
      // depends only on the counters, so each run paints the same page.
      for (int w = 0; w < 60; ++w) html += std::string(w % 7 == 0 ? "archive " : w % 5 == 0 ? "record " : "page ");
      html += "</p>";
    }
    html += "<table>";
    for (int r = 0; r < 4; ++r) {
      html += "<tr>";
      for (int c = 0; c < 5; ++c) html += "<td>" + std::to_string(section * 100 + r * 10 + c) + "</td>";
      html += "</tr>";
    }
    html += "</table>";
  }
  return html + "</body></html>";
}

// Each call starts its own browser, loads and measures the page, takes the shots, closes the
// browser, and only then decodes and compares.
void run_page(const char* name, const std::string& url, int shots) {
  BrowserLaunchOptions launch;
  auto browser = BrowserProcess::launch(launch);
  DevToolsClient& client = browser->client();
  const auto limit = std::chrono::milliseconds(120000);
  const std::string context = client.call("Target.createBrowserContext", {}, {}, limit).value("browserContextId", "");
  const std::string target =
      client.call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", context}}, {}, limit)
          .value("targetId", "");
  // With `flatten`, the session id travels beside each command on the same connection. The page
  // commands below therefore pass `session`, while the target commands above pass none.
  const std::string session =
      client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}, limit).value("sessionId", "");
  client.call("Emulation.setDeviceMetricsOverride",
              {{"width", 1440}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}, session, limit);
  client.call("Page.navigate", {{"url", url}}, session, limit);
  // Waits for the load by polling, with up to 200 pauses of 50 ms, about 10 seconds. After that
  // the run goes on with whatever has loaded.
  for (int i = 0; i < 200; ++i) {
    const CdpJson state = client.call("Runtime.evaluate",
                                      {{"expression", "document.readyState"}, {"returnByValue", true}}, session, limit);
    if (state["result"].value("value", "") == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const CdpJson metrics = client.call("Page.getLayoutMetrics", {}, session, limit);
  // Rounded up so that a fractional last row or column stays in the shot: a height of 2999.4
  // becomes 3000.
  const double width = std::ceil(metrics["cssContentSize"].value("width", 1440.0));
  const double height = std::ceil(metrics["cssContentSize"].value("height", 900.0));
  // The viewport grows to the measured height before the first shot, so the timings do not include
  // this change of layout size.
  client.call("Emulation.setDeviceMetricsOverride",
              {{"width", 1440}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session, limit);

  // Both arrays are indexed by `fast`: 1 holds the optimizeForSpeed shots, 0 the small ones.
  std::vector<double> ms[2];
  std::string png[2];
  for (int i = 0; i < shots; ++i) {
    // Alternating within each round spreads a drift in machine load over both settings, instead of
    // charging it to the one measured last.
    for (int fast = 1; fast >= 0; --fast) {
      const auto start = Clock::now();
      const CdpJson shot =
          client.call("Page.captureScreenshot",
                      {{"format", "png"},
                       {"optimizeForSpeed", fast == 1},
                       {"captureBeyondViewport", true},
                       {"fromSurface", true},
                       {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}},
                      session, limit);
      // The clock stops before the base64 decoding, so that cost stays out of the figure. The next
      // line keeps only the last image of each setting.
      ms[fast].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      png[fast] = base64_decode(shot.value("data", ""));
    }
  }
  browser->close();

  const Pixels fast_pixels = decode(png[1]);
  const Pixels small_pixels = decode(png[0]);
  // Two failed decodes would both be empty and compare equal, hence the check for pixels. The
  // dimensions count too, as 2 x 3 and 3 x 2 images can hold the same bytes.
  const bool same = !fast_pixels.rgba.empty() && fast_pixels.width == small_pixels.width &&
                    fast_pixels.height == small_pixels.height && fast_pixels.rgba == small_pixels.rgba;
  // Times the choice of filters and the deflate together, but not the decoding above.
  const auto start = Clock::now();
  const size_t again = encode_size(fast_pixels, 9);
  const double again_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf(
      "%-6s %5.0f x %-6.0f | fast: %7.0f ms %9zu B | small: %7.0f ms %9zu B (%.2fx the size, %.2fx the time) "
      "| pixels identical: %s | zlib 9 again here: +%.0f ms, %zu B (%.2fx)   (%s)\n",
      name, width, height, median(ms[1]), png[1].size(), median(ms[0]), png[0].size(),
      png[1].empty() ? 0.0 : static_cast<double>(png[0].size()) / static_cast<double>(png[1].size()),
      median(ms[1]) > 0 ? median(ms[0]) / median(ms[1]) : 0.0, same ? "yes" : "NO", again_ms, again,
      png[1].empty() ? 0.0 : static_cast<double>(again) / static_cast<double>(png[1].size()),
      bench::uptime_text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each page's result as soon as it is printed, even when the output goes to
  // a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // atoi gives 0 for text that is no number, and the lower bound turns that into one shot, so the
  // medians have a value.
  const int shots = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::LoopbackServer site;
  const std::string short_page =
      "<!doctype html><html><head><title>short</title></head><body><h1>Hello</h1><p>A short page.</p></body></html>";
  const std::string tall = bench::bands_page(30000);
  const std::string text = text_page();
  site.server().Get("/short",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(short_page, "text/html"); });
  site.server().Get("/tall",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(tall, "text/html"); });
  site.server().Get("/text",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/html"); });
  site.start();
  std::printf("browser %s %s; %d shots each way; medians; load before: %s\n", find_chromium().c_str(),
              browser_version(find_chromium()).c_str(), shots, bench::uptime_text().c_str());
  // The pages run one after another, so their browsers do not compete for the processor.
  for (const char* page : {"short", "tall", "text"}) run_page(page, site.url(std::string("/") + page), shots);
  return 0;
}
