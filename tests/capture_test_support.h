#pragma once
// Helpers shared by the capture tests: a private temporary root (so every browser profile and
// capture folder of the test lands in one place that can be checked), a scan for processes that
// still use it, the font sets a test pins its browsers to, PNG size and pixel reading, pages for
// the fixture server, and the fixture server that the capture tests share.

#include <dirent.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "browser_process.h"
#include "test_fixtures.h"

namespace skimrook::test {

// The note for a page that answered 404 with an empty body: the full browser shows an error page
// of its own, the headless shell (the capture's usual browser) the empty page.
inline std::string empty_404_note(const std::string& url) {
  if (is_headless_shell(find_chromium())) {
    return "Page " + url + " answered with HTTP 404 and an empty body; the screenshot shows an empty page.";
  }
  return "Page " + url +
         " answered the browser with net::ERR_HTTP_RESPONSE_CODE_FAILURE; the screenshot shows the browser's own "
         "error page.";
}

// The note for a page whose own answer was an error status: the page itself is a failed part.
inline std::string failed_page_note(const std::string& url, int status) {
  return "Page " + url + " may be incomplete: 1 failed (" + url + ": HTTP " + std::to_string(status) + ")";
}

// Points TMPDIR at a fresh folder for the test program's whole life, before any test runs.
// Browser profiles and capture folders go under TMPDIR when it is set.
class PrivateTmpRoot {
 public:
  PrivateTmpRoot() {
    // Short: Chromium's socket path below it must stay under 108 bytes.
    std::string tmpl = "/tmp/skct-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The fonts a capture test lets its browsers see. `dejavu` is what a bare Debian machine has
// (fonts-dejavu-core's six faces, even where fonts-dejavu-extra is installed too); each other set
// adds one family of packages that desktops usually have: fonts-liberation (which fontconfig gives
// for 'Times New Roman', Arial and 'Courier New'), fonts-noto-core, fonts-urw-base35.
enum class FontSet { dejavu, liberation, noto, urw };

inline const char* font_set_name(FontSet set) {
  switch (set) {
    case FontSet::dejavu:
      return "DejaVu";
    case FontSet::liberation:
      return "DejaVu and Liberation";
    case FontSet::noto:
      return "DejaVu and Noto";
    case FontSet::urw:
      return "DejaVu and URW";
  }
  return "?";
}

// Pins the fonts of every browser started while it lives, so that a desktop and a bare machine
// paint the same: FONTCONFIG_FILE names a fonts.conf written into a sandbox folder of its own,
// which lists the set's installed folders under /usr/share/fonts and takes the system's font rules
// from /etc/fonts/conf.d, all but 50-user.conf (a user's own font settings). A folder the set needs
// that is missing fails the test program at once: the set-up installs them all.
class PinnedFonts {
 public:
  explicit PinnedFonts(FontSet set = FontSet::dejavu) {
    namespace fs = std::filesystem;
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    std::vector<fs::path> folders = {dejavu};
    if (set == FontSet::liberation) folders.emplace_back("/usr/share/fonts/truetype/liberation");
    if (set == FontSet::noto) folders.emplace_back("/usr/share/fonts/truetype/noto");
    if (set == FontSet::urw) {
      folders.emplace_back("/usr/share/fonts/opentype/urw-base35");
      folders.emplace_back("/usr/share/fonts/type1/urw-base35");
    }
    std::string conf =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
    for (const fs::path& folder : folders) {
      if (!fs::is_directory(folder)) {
        std::fprintf(stderr, "The fonts of %s are not installed: %s is missing (scripts/setup.sh).\n",
                     font_set_name(set), folder.c_str());
        std::abort();
      }
      conf += "  <dir>" + folder.string() + "</dir>\n";
    }
    conf += "  <selectfont>\n    <rejectfont><glob>" + dejavu.string() + "/*</glob></rejectfont>\n    <acceptfont>\n";
    for (const char* face : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
                             "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf"}) {
      conf += "      <glob>" + (dejavu / face).string() + "</glob>\n";
    }
    conf += "    </acceptfont>\n  </selectfont>\n";
    // Caches written here, read from the system's too.
    conf += "  <cachedir>" + (dir_ / "cache").string() + "</cachedir>\n  <cachedir>/var/cache/fontconfig</cachedir>\n";
    std::vector<fs::path> rules;
    std::error_code ec;
    for (fs::directory_iterator it("/etc/fonts/conf.d", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > 5 && name.ends_with(".conf") && name != "50-user.conf") rules.push_back(it->path());
    }
    std::sort(rules.begin(), rules.end());
    for (const fs::path& rule : rules) conf += "  <include ignore_missing=\"yes\">" + rule.string() + "</include>\n";
    conf += "</fontconfig>\n";
    const fs::path file = dir_ / "fonts.conf";
    std::ofstream(file) << conf;
    if (const char* old = std::getenv("FONTCONFIG_FILE")) previous_ = old;
    setenv("FONTCONFIG_FILE", file.c_str(), 1);
  }
  ~PinnedFonts() {
    if (previous_) {
      setenv("FONTCONFIG_FILE", previous_->c_str(), 1);
    } else {
      unsetenv("FONTCONFIG_FILE");
    }
  }
  PinnedFonts(const PinnedFonts&) = delete;
  PinnedFonts& operator=(const PinnedFonts&) = delete;

  [[nodiscard]] std::filesystem::path file() const { return dir_ / "fonts.conf"; }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

// Process ids of live (not zombie) processes whose command line mentions `needle`.
inline std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::string cmdline = read_text(base + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::string stat = read_text(base + "/stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z') continue;
    found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// The parent process id of process `pid` (the fourth field of its stat line), -1 when it is gone.
inline pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// Waits up to `limit` for every process mentioning `needle` to be gone; returns the survivors.
inline std::vector<int> wait_until_no_process_mentions(const std::string& needle,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = processes_mentioning(needle);
    if (left.empty() || std::chrono::steady_clock::now() > end) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Entries directly inside `dir` (none expected once every capture has tidied up).
inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// What every capture leaves behind in `root`, checked when a capture test ends: no browser that
// still uses it, and nothing in it but the tests' own sandbox folders.
inline void expect_nothing_left_in(const std::filesystem::path& root) {
  EXPECT_TRUE(wait_until_no_process_mentions(root.string()).empty()) << "a browser was left running";
  for (const auto& name : entries_of(root)) {
    EXPECT_EQ(name.rfind("skimrook-test-", 0), 0U) << "left behind: " << name;
  }
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct PngSize {
  unsigned width = 0;
  unsigned height = 0;
};

// Width and height from the IHDR chunk (ImageMagick refuses images beyond 16k px).
inline PngSize png_size(const std::filesystem::path& p) {
  const std::string bytes = read_text(p);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {};
  auto be32 = [&](size_t o) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[o])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 3]));
  };
  return {be32(16), be32(20)};
}

// The RGB colour at (x, y), read with ImageMagick; {-1,-1,-1} when it cannot be read.
inline std::array<int, 3> pixel_at(const std::filesystem::path& png, unsigned x, unsigned y) {
  const std::string command = "convert '" + png.string() + "' -crop 1x1+" + std::to_string(x) + "+" +
                              std::to_string(y) + " -depth 8 -format '%[fx:int(255*r)] %[fx:int(255*g)] " +
                              "%[fx:int(255*b)]' info:- 2>/dev/null";
  std::array<int, 3> rgb{-1, -1, -1};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return rgb;
  if (std::fscanf(pipe, "%d %d %d", &rgb[0], &rgb[1], &rgb[2]) != 3) rgb = {-1, -1, -1};
  pclose(pipe);
  return rgb;
}

// The RGB colour at (x, y) of an 8-bit RGB or RGBA PNG of any height, decoded row by row (for
// pictures too tall for ImageMagick); {-1,-1,-1} when it cannot be read.
inline std::array<int, 3> png_pixel(const std::filesystem::path& png, unsigned x, unsigned y) {
  const std::array<int, 3> none{-1, -1, -1};
  const std::string bytes = read_text(png);
  const PngSize size = png_size(png);
  if (size.width == 0 || x >= size.width || y >= size.height || bytes.size() < 33) return none;
  const int colour_type = static_cast<unsigned char>(bytes[25]);
  if (bytes[24] != 8 || (colour_type != 2 && colour_type != 6)) return none;
  const size_t bpp = colour_type == 6 ? 4 : 3;
  const size_t stride = size.width * bpp;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return none;
  std::vector<unsigned char> row(stride + 1), line(stride), previous(stride, 0);
  size_t filled = 0;
  unsigned current = 0;
  std::array<int, 3> found = none;
  for (size_t pos = 8; pos + 12 <= bytes.size() && found[0] < 0;) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    const std::string type = bytes.substr(pos + 4, 4);
    if (type == "IDAT") {
      z.next_in = const_cast<Bytef*>(p + 8);
      z.avail_in = static_cast<uInt>(length);
      while (z.avail_in > 0 && found[0] < 0) {
        z.next_out = row.data() + filled;
        z.avail_out = static_cast<uInt>(row.size() - filled);
        const int rc = inflate(&z, Z_NO_FLUSH);
        filled = row.size() - z.avail_out;
        if (filled == row.size()) {
          const int filter = row[0];
          for (size_t i = 0; i < stride; ++i) {
            const int a = i >= bpp ? line[i - bpp] : 0;
            const int b = previous[i];
            const int c = i >= bpp ? previous[i - bpp] : 0;
            int predicted = 0;
            if (filter == 1) predicted = a;
            if (filter == 2) predicted = b;
            if (filter == 3) predicted = (a + b) / 2;
            if (filter == 4) {
              const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
              predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
            }
            line[i] = static_cast<unsigned char>(row[i + 1] + predicted);
          }
          if (current == y) found = {line[x * bpp], line[x * bpp + 1], line[x * bpp + 2]};
          previous = line;
          filled = 0;
          ++current;
        }
        if (rc != Z_OK) break;
      }
    }
    pos += length + 12;
  }
  inflateEnd(&z);
  return found;
}

// A page of `height` CSS px: white, with a red band in its last 200 px.
inline std::string page_of_height(int height, const std::string& title) {
  return "<!doctype html><html><head><title>" + title +
         "</title><style>html,body{margin:0;padding:0;background:#fff}</style></head><body>"
         "<div style=\"height:" +
         std::to_string(height - 200) +
         "px\"></div><div style=\"height:200px;background:#ff0000\"></div></body></html>";
}

// The fixture server of the capture tests, on 127.0.0.1. It serves /short (a page of 300 px titled
// "Short page") and /never, whose image /hang is answered only once the server is released (or
// after 30 s), so that its navigation is still running when the test acts. It records the
// addresses each path was asked from. Tests add pages of their own through server() before
// start(); stop() releases what still waits.
class CaptureTestServer {
 public:
  CaptureTestServer() {
    auto& s = server_.server();
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_of_height(300, "Short page"), "text/html");
    });
    s.Get("/never", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html><head><title>Never</title></head><body><img src=\"/hang\"></body></html>",
                      "text/html");
    });
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      hang_requested_ = true;
      wait_for_release();
      res.set_content("", "image/png");
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(clients_mutex_);
      clients_[req.path].insert(req.remote_addr);
    });
  }
  ~CaptureTestServer() { stop(); }
  CaptureTestServer(const CaptureTestServer&) = delete;
  CaptureTestServer& operator=(const CaptureTestServer&) = delete;

  httplib::Server& server() { return server_.server(); }
  void start() { server_.start(); }
  void stop() {
    released_ = true;
    server_.stop();
  }
  [[nodiscard]] int port() const { return server_.port(); }
  [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }

  // For handlers of the test's own that hold their answer until the server is released.
  void wait_for_release() const {
    for (int i = 0; i < 600 && !released_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // True once a browser has asked for /hang (its page is loading and will not finish), false if
  // none does within `limit`.
  bool wait_for_hang_request(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_until([this] { return hang_requested_.load(); }, limit, std::chrono::milliseconds(10));
  }
  void forget_hang_request() { hang_requested_ = false; }

  // The addresses `path` was asked from.
  std::set<std::string> clients(const std::string& path) {
    std::lock_guard lock(clients_mutex_);
    return clients_[path];
  }
  // The addresses any path was asked from.
  std::set<std::string> clients() {
    std::lock_guard lock(clients_mutex_);
    std::set<std::string> all;
    for (const auto& [path, from] : clients_) all.insert(from.begin(), from.end());
    return all;
  }
  void forget_clients() {
    std::lock_guard lock(clients_mutex_);
    clients_.clear();
  }

 private:
  LocalServer server_;
  std::atomic<bool> hang_requested_{false};
  std::atomic<bool> released_{false};
  std::mutex clients_mutex_;
  std::map<std::string, std::set<std::string>> clients_;
};

}  // namespace skimrook::test
