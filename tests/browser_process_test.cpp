// Finding the browser: the override, the search under the browsers folder, Debian's own (the
// headless shell before the full browser); its version; a capture that really runs the browser the
// search found; and what the headless shell sends next to what the full browser sends.

#include "browser_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_test_support.h"
#include "record_printing.h"
#include "screenshotter.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using namespace skimrook::test;

PrivateTmpRoot tmp_root;
// Every browser of these tests sees the fonts of a bare machine, whatever this one has.
const PinnedFonts bare_machine_fonts;

// Sets (or unsets, with nullopt) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file at `dir`/`relative` with `text`, executable or not.
fs::path make_file(const fs::path& dir, const std::string& relative, bool executable,
                   const std::string& text = "#!/bin/sh\nexit 0\n") {
  const fs::path p = dir / relative;
  fs::create_directories(p.parent_path());
  write_text(p, text);
  chmod(p.c_str(), executable ? 0755 : 0644);
  return p;
}

TEST(FindChromium, SearchesTheBrowsersFolderInItsOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> files;  // relative path, executable
    std::string expected;                             // relative to the folder; empty: Debian's
  };
  const std::vector<Case> cases = {
      {"chromium at the top", {{"chromium", true}}, "chromium"},
      {"chrome at the top", {{"chrome", true}}, "chrome"},
      {"chromium before chrome", {{"chrome", true}, {"chromium", true}}, "chromium"},
      {"top before a sub-folder", {{"v1/chrome", true}, {"chrome", true}}, "chrome"},
      {"chrome in a sub-folder", {{"chromium-1200/chrome", true}}, "chromium-1200/chrome"},
      {"chrome-linux in a sub-folder",
       {{"chromium-1200/chrome-linux/chrome", true}},
       "chromium-1200/chrome-linux/chrome"},
      {"chromium in a sub-folder", {{"build/chromium", true}}, "build/chromium"},
      {"chrome-linux64 in a sub-folder", {{"c/chrome-linux64/chrome", true}}, "c/chrome-linux64/chrome"},
      {"the last sub-folder by name first",
       {{"chromium-1100/chrome", true}, {"chromium-1200/chrome", true}},
       "chromium-1200/chrome"},
      {"chrome before chrome-linux in one sub-folder",
       {{"c/chrome-linux/chrome", true}, {"c/chrome", true}},
       "c/chrome"},
      {"a file that cannot run is passed over", {{"chromium", false}, {"chrome", true}}, "chrome"},
      {"a folder named chromium is passed over", {{"chromium/readme", false}}, ""},
      {"nothing there", {}, ""},
  };
  const ScopedEnv no_override(kChromiumOverrideEnv, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [relative, executable] : c.files) make_file(dir.path(), relative, executable);
    const ScopedEnv browsers(kBrowsersPathEnv, dir.path().string());
    const fs::path expected = c.expected.empty() ? system_browser(true) : dir / c.expected;
    EXPECT_EQ(find_chromium(), expected);
  }
  // A folder that does not exist, or an empty setting, falls back to Debian's browser.
  for (const std::string& value : {std::string("/nonexistent/browsers"), std::string()}) {
    const ScopedEnv browsers(kBrowsersPathEnv, value);
    EXPECT_EQ(find_chromium(), system_browser(true)) << value;
  }
}

TEST(FindChromium, OverrideComesFirstAndMustRun) {
  TempDir dir;
  const fs::path found = make_file(dir.path(), "chromium", true);
  const fs::path chosen = make_file(dir.path(), "elsewhere/my-browser", true);
  const fs::path not_runnable = make_file(dir.path(), "elsewhere/plain", false);
  const ScopedEnv browsers(kBrowsersPathEnv, dir.path().string());
  {
    const ScopedEnv override_env(kChromiumOverrideEnv, chosen.string());
    EXPECT_EQ(find_chromium(), chosen);
  }
  {
    const ScopedEnv override_env(kChromiumOverrideEnv, not_runnable.string());
    try {
      (void)find_chromium();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Chromium not found at " + not_runnable.string() + ".");
    }
  }
  const ScopedEnv no_override(kChromiumOverrideEnv, std::nullopt);
  EXPECT_EQ(find_chromium(), found);
}

// The capture runs the browser found under the browsers folder: here a wrapper that notes its
// start and then runs Debian's Chromium.
TEST(FindChromium, CaptureRunsTheBrowserFoundInTheBrowsersFolder) {
  LocalServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_of_height(300, "Found"), "text/html");
  });
  server.start();
  TempDir dir;
  const fs::path marker = dir / "started";
  make_file(dir.path(), "v2/chrome-linux/chrome", true,
            "#!/bin/sh\necho started >'" + marker.string() + "'\nexec " + kSystemChromium + " \"$@\"\n");
  const ScopedEnv no_override(kChromiumOverrideEnv, std::nullopt);
  const ScopedEnv browsers(kBrowsersPathEnv, dir.path().string());
  BrowserOptions cfg;
  cfg.settle_delay_ms = 0;
  cfg.timeout_ms = 60000;
  const PageResult r = capture_fullpage(server.url("/"), (dir / "page.png").string(), std::nullopt, cfg);
  EXPECT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.title, "Found");
  EXPECT_EQ(read_text(marker), "started\n");
  EXPECT_TRUE(wait_until_no_process_mentions(tmp_root.path().string()).empty());
}

// Debian's own browsers, both installed by the set-up: the headless shell for a headless capture,
// the full browser when the capture shows a window or when the environment asks for it.
TEST(FindChromium, DebiansHeadlessShellComesBeforeTheFullBrowser) {
  ASSERT_TRUE(fs::exists(kSystemHeadlessShell));
  ASSERT_TRUE(fs::exists(kSystemChromium));
  const ScopedEnv no_override(kChromiumOverrideEnv, std::nullopt);
  const ScopedEnv no_browsers(kBrowsersPathEnv, std::nullopt);
  struct Case {
    std::optional<std::string> full;  // the environment's request for the full browser
    bool headless;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, kSystemHeadlessShell}, {std::nullopt, false, kSystemChromium}, {"1", true, kSystemChromium},
      {"0", true, kSystemHeadlessShell},          {"", true, kSystemHeadlessShell},       {"1", false, kSystemChromium},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "full=" << c.full.value_or("(unset)") << " headless=" << c.headless);
    const ScopedEnv full(kFullBrowserEnv, c.full);
    EXPECT_EQ(find_chromium(c.headless), fs::path(c.expected));
    EXPECT_EQ(system_browser(c.headless), fs::path(c.expected));
  }
  // An explicit choice still comes first, headless or not.
  TempDir dir;
  const fs::path chosen = make_file(dir.path(), "chrome", true);
  const ScopedEnv browsers(kBrowsersPathEnv, dir.path().string());
  EXPECT_EQ(find_chromium(true), chosen);
  EXPECT_EQ(find_chromium(false), chosen);
}

TEST(FindChromium, TellsAHeadlessShellByItsName) {
  for (const char* shell : {"/usr/lib/chromium/chromium-headless-shell", "/opt/x/chrome-headless-shell",
                            "/b/chromium_headless_shell-1200/chrome-linux/headless_shell"}) {
    EXPECT_TRUE(is_headless_shell(shell)) << shell;
  }
  for (const char* full : {"/usr/lib/chromium/chromium", "/opt/x/chrome", "/usr/bin/chromium-headless-shell-wrapper"}) {
    EXPECT_FALSE(is_headless_shell(full)) << full;
  }
}

TEST(BrowserVersion, ReadsTheVersionFromWhatTheBinaryPrints) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;  // empty: no file at all
    bool executable;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chromium", "#!/bin/sh\necho 'Chromium 156.0.8078.149 '\n", true, "156.0.8078.149"},
      {"chrome", "#!/bin/sh\necho 'Google Chrome 120.0.6099.71 unknown'\n", true, "120.0.6099.71"},
      {"no version", "#!/bin/sh\necho 'Chromium 156 dev'\n", true, ""},
      {"silent", "#!/bin/sh\nexit 0\n", true, ""},
      {"failing", "#!/bin/sh\necho oops >&2\nexit 3\n", true, ""},
      {"plain", "#!/bin/sh\necho 'Chromium 1.2.3'\n", false, ""},
      {"missing", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path binary = c.script.empty() ? dir / c.name : make_file(dir.path(), c.name, c.executable, c.script);
    EXPECT_EQ(browser_version(binary), c.expected);
  }
  // The real browsers.
  for (const char* real : {kSystemChromium, kSystemHeadlessShell}) {
    const std::string version = browser_version(real);
    EXPECT_TRUE(!version.empty() && version.find('.') != std::string::npos) << real << ": " << version;
  }
  // A version the supervisor has already read is taken from the environment for that binary only.
  const fs::path told = make_file(dir.path(), "told/chromium-headless-shell", true, "#!/bin/sh\necho 'Chromium 1.0'\n");
  const fs::path other =
      make_file(dir.path(), "other/chromium-headless-shell", true, "#!/bin/sh\necho 'Chromium 2.0'\n");
  const ScopedEnv env(kBrowserVersionEnv, "99.0.1.2 " + told.string());
  EXPECT_EQ(browser_version(told), "99.0.1.2");
  EXPECT_EQ(browser_version(other), "2.0");
}

TEST(BrowserVersion, TheReducedUserAgentKeepsOnlyTheMajorVersion) {
  EXPECT_EQ(reduced_user_agent("156.0.8078.149"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(reduced_user_agent("157"), reduced_user_agent("157.0.1.2"));
  for (const char* unknown : {"", ".1", "x.1", "15a.0"}) EXPECT_EQ(reduced_user_agent(unknown), "") << unknown;
}

// A capture ends its browser's processes by the profile's folder, which their command lines name
// (process_scan.h). Every process of the browser's session names it, helpers included, except the
// zygotes, which only fork renderers and write nothing.
TEST(BrowserProcess, EveryHelperButTheZygotesNamesTheProfile) {
  BrowserLaunchOptions options;
  auto browser = BrowserProcess::launch(options);
  DevToolsClient& client = browser->client();
  const auto limit = std::chrono::milliseconds(30000);
  (void)client.call("Target.createTarget", {{"url", "data:text/html,<title>t</title>helpers"}}, {}, limit);
  const std::string profile = browser->profile_dir().string();
  std::map<pid_t, std::string> session;  // pid -> command line
  // The renderer comes up once the page is made; wait for it.
  ASSERT_TRUE(wait_until(
      [&] {
        session.clear();
        for (const auto& entry : fs::directory_iterator("/proc")) {
          const std::string name = entry.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const pid_t pid = std::stoi(name);
          if (::getsid(pid) != browser->pid()) continue;
          std::string cmdline = read_text(entry.path() / "cmdline");
          std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
          if (!cmdline.empty()) session[pid] = cmdline;
        }
        return std::any_of(session.begin(), session.end(),
                           [](const auto& p) { return p.second.find("--type=renderer") != std::string::npos; });
      },
      std::chrono::seconds(30)))
      << "no renderer came up";
  int helpers = 0;
  for (const auto& [pid, cmdline] : session) {
    if (cmdline.find("--type=zygote") != std::string::npos) continue;
    if (cmdline.find("--type=") != std::string::npos) ++helpers;
    EXPECT_NE(cmdline.find(profile), std::string::npos) << pid << ": " << cmdline;
  }
  EXPECT_GE(helpers, 2) << "a renderer and at least one other helper";
  browser->close();
}

// Captures `path` of `server` once with the full browser and once with the headless shell (each
// found as a capture finds it), into <dir>/full.png and <dir>/shell.png. Gives each capture's title.
std::map<std::string, std::string> capture_with_each_browser(const LocalServer& server,
                                                             const std::function<std::string(const char*)>& path,
                                                             const fs::path& dir, double scale = 1.0) {
  const ScopedEnv no_override(kChromiumOverrideEnv, std::nullopt);
  const ScopedEnv no_browsers(kBrowsersPathEnv, std::nullopt);
  BrowserOptions cfg;
  cfg.settle_delay_ms = 0;
  cfg.timeout_ms = 60000;
  cfg.device_scale_factor = scale;
  std::map<std::string, std::string> titles;
  for (const char* which : {"full", "shell"}) {
    const ScopedEnv full(kFullBrowserEnv, std::string(which) == "full" ? "1" : "0");
    const PageResult r =
        capture_fullpage(server.url(path(which)), (dir / (std::string(which) + ".png")).string(), std::nullopt, cfg);
    EXPECT_EQ(r.status, PageStatus::success) << which << ": " << r;
    titles[which] = r.title.value_or("");
  }
  return titles;
}

// With no User-Agent setting, the headless shell must send what the full browser sends by default,
// and show the page the same navigator; the full browser is the oracle. Its Accept-Language comes
// from the same language list but without the full browser's quality value.
TEST(HeadlessShell, SendsAndShowsWhatTheFullBrowserDoes) {
  std::mutex mutex;
  std::map<std::string, httplib::Headers> seen;  // by path
  LocalServer server;
  server.server().Get(R"(/(full|shell))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      seen[req.path] = req.headers;
    }
    res.set_content(
        "<!doctype html><title>-</title><script>document.title = JSON.stringify([navigator.userAgent, "
        "navigator.languages, navigator.webdriver, navigator.platform, navigator.vendor]);</script>",
        "text/html");
  });
  server.start();
  TempDir dir;
  std::map<std::string, std::string> titles = capture_with_each_browser(
      server, [](const char* which) { return std::string("/") + which; }, dir.path());
  EXPECT_EQ(titles["shell"], titles["full"]);
  const std::string version = browser_version(kSystemHeadlessShell);
  EXPECT_NE(titles["shell"].find(reduced_user_agent(version)), std::string::npos) << titles["shell"];
  EXPECT_EQ(titles["shell"].find(version), std::string::npos) << "the full version shows: " << titles["shell"];
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2U);
  const auto header = [&](const char* path, const char* name) {
    const auto it = seen[path].find(name);
    return it == seen[path].end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header("/shell", "User-Agent"), header("/full", "User-Agent"));
  EXPECT_EQ(header("/shell", "User-Agent"), reduced_user_agent(version));
  EXPECT_EQ(header("/full", "Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(header("/shell", "Accept-Language"), "en-US,en");
  EXPECT_EQ(header("/shell", "Accept"), header("/full", "Accept"));
  EXPECT_EQ(header("/shell", "Accept-Encoding"), header("/full", "Accept-Encoding"));
}

// The number of pixels in which two PNGs of the same size differ, by ImageMagick; -1 when they
// cannot be compared.
long differing_pixels(const fs::path& a, const fs::path& b) {
  const std::string command = "compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long count = -1;
  if (std::fscanf(pipe, "%ld", &count) != 1) count = -1;
  pclose(pipe);
  return count;
}

// The page of the paint test: text in the faces a page names most ('Times New Roman', Arial,
// 'Courier New', each a Liberation face where that is installed), in the CSS generic families
// (which the browser's own defaults resolve), at whole and fractional sizes, bold and italic, in
// Latin, Cyrillic, Greek, and in Devanagari and Japanese marked by language (which have generic
// families of their own); form controls, a scrolling box with its scroll bars, a gradient with a
// shadow, SVG, MathML.
std::string paint_page() {
  std::string page =
      "<!doctype html><html><head><meta charset=utf-8><title>paint</title><style>.s{height:80px;width:300px;"
      "overflow:scroll}p{margin:2px 0;white-space:nowrap}</style></head><body><h1>Heading</h1>"
      "<p>Plain <b>bold</b> <i>italic</i> <code>mono code</code> <small>small</small></p>";
  for (const char* family : {"'Times New Roman'", "Arial", "'Courier New'", "serif", "sans-serif", "monospace",
                             "cursive", "fantasy", "system-ui", "math"}) {
    for (const char* size : {"11px", "13.333px", "16px", "21.5px"}) {
      page += std::string("<p style=\"font-family:") + family + ";font-size:" + size + "\">" + family + " " + size +
              ": The quick brown fox jumps over the lazy dog 0123456789 <b>bold</b> <i>italic</i> "
              "\u041f\u0440\u0438\u0432\u0435\u0442 \u03b1\u03b2\u03b3 \u00e9\u00e8</p>";
    }
  }
  for (const char* lang : {"hi", "ja"}) {
    for (const char* family : {"serif", "sans-serif", "monospace"}) {
      page += std::string("<p lang=") + lang + " style=\"font-family:" + family + "\">" + lang + " " + family +
              ": abc \u0928\u092e\u0938\u094d\u0924\u0947 \u65e5\u672c\u8a9e</p>";
    }
  }
  return page +
         "<p><input value=\"input text\"> <button>Button</button> <select><option>Option one</option></select> "
         "<input type=checkbox checked> <progress value=40 max=100></progress></p>"
         "<div class=s><p>scroll box</p><p>line</p><p>line</p><p>line</p></div>"
         "<div style=\"width:300px;height:60px;background:linear-gradient(90deg,red,blue);border-radius:12px;"
         "box-shadow:0 4px 12px rgba(0,0,0,.5)\"></div>"
         "<svg width=120 height=60><circle cx=30 cy=30 r=25 fill=green /><text x=60 y=35>svg</text></svg>"
         "<p><math><mi>x</mi><mo>=</mo><mfrac><mn>1</mn><mn>2</mn></mfrac></math></p></body></html>";
}

// The headless shell paints what the full browser paints, pixel for pixel, with the fonts of a
// bare machine and with each set a desktop adds, at a device scale of 1 and of 2. The full
// browser is the oracle.
TEST(HeadlessShell, PaintsWhatTheFullBrowserPaints) {
  LocalServer server;
  const std::string page = paint_page();
  server.server().Get(
      "/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html; charset=utf-8"); });
  server.start();
  for (const FontSet set : {FontSet::dejavu, FontSet::liberation, FontSet::noto, FontSet::urw}) {
    const PinnedFonts fonts(set);
    for (const double scale : {1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << font_set_name(set) << ", device scale " << scale);
      TempDir dir;
      (void)capture_with_each_browser(
          server, [](const char*) { return std::string("/"); }, dir.path(), scale);
      EXPECT_EQ(png_size(dir / "shell.png").height, png_size(dir / "full.png").height);
      EXPECT_EQ(differing_pixels(dir / "shell.png", dir / "full.png"), 0);
    }
  }
}

}  // namespace
}  // namespace skimrook
