#include "browser_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "unique_fd.h"

extern char** environ;

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// Browsers launched and not yet closed. Each handle sends a signal only while its browser has not
// been reaped, so a process id the system has handed on is never hit.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::set<ChildProcess*>& registry() {
  static std::set<ChildProcess*> browsers;
  return browsers;
}
// Set for good, under the registry's lock, by kill_all_browsers(): the process is ending, and no
// browser may start any more.
bool& no_more_browsers() {
  static bool ending = false;
  return ending;
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_browsers_folder(const fs::path& dir) {
  for (const char* name : {"chromium", "chrome"}) {
    if (is_executable_file(dir / name)) return dir / name;
  }
  std::error_code ec;
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) subdirs.push_back(it->path());
  }
  // Sorted, so that with several installed versions the choice does not depend on readdir order;
  // the last one is the newest for names that end in a version number.
  std::sort(subdirs.rbegin(), subdirs.rend());
  for (const auto& sub : subdirs) {
    for (const char* rel : {"chrome", "chrome-linux/chrome", "chrome-linux64/chrome", "chromium"}) {
      if (is_executable_file(sub / rel)) return sub / rel;
    }
  }
  return std::nullopt;
}

// Runs `<binary> --version` ("Chromium 156.0.8078.149") with nothing but its output kept, and
// gives the version in it. "" when it does not run, takes more than 5 s or prints no version.
std::string read_browser_version(const fs::path& binary) {
  if (!is_executable_file(binary)) return "";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  UniqueFd out_read(out[0]), out_write(out[1]);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnOptions spawn;
  spawn.argv = {binary.string(), "--version"};
  for (char** e = environ; *e != nullptr; ++e) spawn.env.emplace_back(*e);
  if (devnull.get() >= 0) {
    spawn.descriptors.push_back({devnull.get(), 0});
    spawn.descriptors.push_back({devnull.get(), 2});
  }
  spawn.descriptors.push_back({out_write.get(), 1});
  spawn.grouping = SpawnOptions::Grouping::kOwnSession;
  spawn.parent_death_signal = SIGKILL;
  ChildProcess process;
  try {
    process.start(spawn);
  } catch (const SpawnError&) {
    return "";
  }
  out_write.reset();
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{out_read.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  process.signal_group(SIGKILL);
  process.signal(SIGKILL);
  process.reap();
  // The first word that starts with a digit and has a dot in it.
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    const std::string word = text.substr(at, end - at);
    if (!word.empty() && word[0] >= '0' && word[0] <= '9' && word.find('.') != std::string::npos) return word;
    at = end + 1;
  }
  return "";
}

fs::path make_profile_dir() {
  fs::path parent;
  const char* env = std::getenv(kProfileParentEnv);
  if (env != nullptr && *env != '\0') {
    parent = env;
  } else {
    parent = scratch_parent();
  }
  // Short names: Chromium puts a Unix socket (at most 107 bytes of path) under <profile>/t.
  std::string tmpl = (parent / "skimrook-b-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("Cannot create a browser profile folder in " + parent.string() + ": " +
                             std::strerror(errno));
  }
  return tmpl;
}

// Preferences of a fresh profile whose traffic must all go through the proxy. WebRTC would send
// UDP (STUN, media) straight to the network, and --force-webrtc-ip-handling-policy does not stop
// it in headless mode; the profile preference does. Written before Chromium first reads it.
void write_proxied_profile_preferences(const fs::path& profile) {
  // Only the one folder: a profile removed meanwhile (its capture child is ending) stays removed.
  std::error_code ec;
  fs::create_directory(profile / "Default", ec);
  const std::string prefs =
      R"({"webrtc":{"ip_handling_policy":"disable_non_proxied_udp","multiple_routes_enabled":false,)"
      R"("nonproxied_udp_enabled":false}})";
  if (FILE* f = std::fopen((profile / "Default" / "Preferences").c_str(), "w")) {
    std::fputs(prefs.c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

fs::path scratch_parent() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

fs::path system_browser(bool headless) {
  const char* full = std::getenv(kFullBrowserEnv);
  const bool full_asked = full != nullptr && *full != '\0' && std::string_view(full) != "0";
  if (headless && !full_asked && is_executable_file(kSystemHeadlessShell)) return kSystemHeadlessShell;
  return kSystemChromium;
}

bool is_headless_shell(const fs::path& binary) {
  const std::string name = binary.filename().string();
  return name == "chromium-headless-shell" || name == "chrome-headless-shell" || name == "headless_shell";
}

std::string browser_version(const fs::path& binary) {
  static std::mutex mutex;
  static std::map<fs::path, std::string> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(binary); it != known.end()) return it->second;
  std::string version;
  const char* told = std::getenv(kBrowserVersionEnv);
  const std::string_view told_text = told != nullptr ? told : "";
  const size_t space = told_text.find(' ');
  if (space != std::string_view::npos && space > 0 && fs::path(told_text.substr(space + 1)) == binary) {
    version = told_text.substr(0, space);
  } else {
    version = read_browser_version(binary);
  }
  known.emplace(binary, version);
  return version;
}

std::string reduced_user_agent(std::string_view version) {
  const size_t dot = version.find('.');
  const std::string_view major = version.substr(0, dot);
  if (major.empty() || !std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/" + std::string(major) +
         ".0.0.0 Safari/537.36";
}

const CdpJson& full_browser_font_families() {
  static const CdpJson families = [] {
    // The full browser's families for text of any script (Chromium 156's locale settings on Linux).
    const CdpJson common = {{"standard", "Times New Roman"}, {"fixed", "Monospace"},       {"serif", "Times New Roman"},
                            {"sansSerif", "Arial"},          {"cursive", "Comic Sans MS"}, {"fantasy", "Impact"},
                            {"math", "Latin Modern Math"}};
    // Its own for a few scripts.
    const auto cjk = [](const std::string& region) {
      return CdpJson{{"standard", ",Noto Sans " + region + ",Noto Sans CJK " + region + ",Times New Roman"},
                     {"serif", ",Noto Serif " + region + ",Noto Serif CJK " + region + ",Times New Roman"},
                     {"sansSerif", ",Noto Sans " + region + ",Noto Sans CJK " + region + ",Arial"}};
    };
    std::map<std::string, CdpJson> own = {
        {"Jpan", cjk("JP")},
        {"Hang", cjk("KR")},
        {"Hans", cjk("SC")},
        {"Hant", cjk("TC")},
        {"Deva",
         {{"standard", "Noto Sans Devanagari"},
          {"fixed", "Noto Sans Mono"},
          {"serif", "Noto Serif Devanagari"},
          {"sansSerif", "Noto Sans Devanagari"}}},
    };
    own["Jpan"]["fixed"] = "Noto Sans Mono CJK JP";
    // Every script the engine keeps families for (ISO 15924 names), but Zyyy (no particular script)
    // and the other names of Jpan (Hira, Kana, Hrkt) and of Hang (Kore).
    constexpr std::string_view kScripts =
        "Qaai Arab Armn Beng Bopo Cher Copt Cyrl Dsrt Deva Ethi Geor Goth Grek Gujr Guru Hani Hang Hebr Knda Khmr "
        "Laoo Latn Mlym Mong Mymr Ogam Ital Orya Runr Sinh Syrc Taml Telu Thaa Thai Tibt Cans Yiii Tglg Hano Buhd "
        "Tagb Brai Cprt Limb Linb Osma Shaw Tale Ugar Bugi Glag Khar Sylo Talu Tfng Xpeo Bali Batk Blis Brah Cham "
        "Cirt Cyrs Egyd Egyh Egyp Geok Hans Hant Hmng Hung Inds Java Kali Latf Latg Lepc Lina Mand Maya Mero Nkoo "
        "Orkh Perm Phag Phnx Plrd Roro Sara Syre Syrj Syrn Teng Vaii Visp Xsux Jpan Zxxx Zzzz";
    CdpJson for_scripts = CdpJson::array();
    for (size_t at = 0; at < kScripts.size(); at += 5) {
      const std::string script(kScripts.substr(at, 4));
      CdpJson fonts = common;
      if (const auto it = own.find(script); it != own.end()) fonts.update(it->second);
      for_scripts.push_back({{"script", script}, {"fontFamilies", fonts}});
    }
    return CdpJson{{"fontFamilies", CdpJson::object()}, {"forScripts", for_scripts}};
  }();
  return families;
}

fs::path find_chromium(bool headless) {
  const char* override_path = std::getenv(kChromiumOverrideEnv);
  if (override_path != nullptr && *override_path != '\0') {
    if (is_executable_file(override_path)) return override_path;
    throw std::runtime_error(std::string("Chromium not found at ") + override_path + ".");
  }
  const char* browsers = std::getenv(kBrowsersPathEnv);
  if (browsers != nullptr && *browsers != '\0') {
    if (auto found = search_browsers_folder(browsers)) return *found;
  }
  const fs::path system = system_browser(headless);
  if (is_executable_file(system)) return system;
  throw std::runtime_error("Chromium not found at " + system.string() + ".");
}

std::vector<std::string> chromium_arguments(const BrowserLaunchOptions& options, const fs::path& profile_dir) {
  std::vector<std::string> args;
  if (options.headless) args.emplace_back("--headless");
  args.insert(args.end(), options.switches.begin(), options.switches.end());
  if (options.shell_version) {
    // What the full browser sends by default. The shell's own User-Agent names its full version
    // (HeadlessChrome/156.0.8078.149), where the full browser sends the reduced 156.0.0.0, and the
    // shell sends no Accept-Language and reports navigator.languages as only "en-US". A page's
    // own User-Agent setting still overrides this one.
    const std::string agent = reduced_user_agent(*options.shell_version);
    if (!agent.empty()) args.push_back("--user-agent=" + agent);
    args.emplace_back("--accept-lang=en-US,en");
    // The full browser hints glyph outlines slightly, as Debian's fontconfig asks; the shell's
    // own default hints them more, and its text would differ from the full browser's by a few
    // pixels at the edge of each glyph.
    args.emplace_back("--font-render-hinting=slight");
    // The shell's helper processes (GPU, network, renderers) do not repeat the profile on their
    // command lines as the full browser's do, and the capture finds a browser's processes by the
    // profile's folder to end them before the folder goes. The log file's path is passed on to each
    // of them, so it is named inside the profile; logging goes to standard error (silenced), so no
    // file is ever written there.
    args.emplace_back("--enable-logging=stderr");
    args.push_back("--log-file=" + (profile_dir / "chromium.log").string());
  }
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.push_back("--user-data-dir=" + profile_dir.string());
  const char* quiet[] = {
      "--disable-component-update",
      "--disable-breakpad",
      "--disable-crash-reporter",
      "--disable-dev-shm-usage",
      "--mute-audio",
      "--password-store=basic",
      "--use-mock-keychain",
      "--log-level=3",
      // No first tab: the page gets its own target, and the New Tab page would only cost time.
      "--no-startup-window",
      "--no-pings",
      "--disable-client-side-phishing-detection",
      "--disable-domain-reliability",
      "--metrics-recording-only",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--disable-blink-features=AutomationControlled",
      // Chromium honours only the last --disable-features, so every feature goes in this one.
      "--disable-features=NetworkTimeServiceQuerying,HttpsUpgrades,Translate,OptimizationHints,MediaRouter,"
      "DialMediaRouteProvider,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
      // Points the component updater at a closed loopback port instead of Google's servers.
      "--component-updater=url-source=http://127.0.0.1:9/",
  };
  args.insert(args.end(), std::begin(quiet), std::end(quiet));
  if (options.proxy_server && !options.proxy_server->empty()) {
    args.push_back("--proxy-server=" + *options.proxy_server);
    // Without this, loopback addresses would go around the proxy.
    args.emplace_back("--proxy-bypass-list=<-loopback>");
    // WebRTC would otherwise send UDP straight to the network.
    args.emplace_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  } else {
    // Without a proxy of the run's own, Chromium would follow http_proxy, all_proxy and the
    // desktop's proxy settings, and the record would wrongly say the traffic went direct. The
    // headless shell ignores --no-proxy-server; it takes a fixed "direct" proxy instead.
    args.emplace_back("--no-proxy-server");
    args.emplace_back("--proxy-server=direct://");
  }
  args.emplace_back("--remote-debugging-pipe");
  return args;
}

std::unique_ptr<BrowserProcess> BrowserProcess::launch(const BrowserLaunchOptions& given) {
  const fs::path binary = find_chromium(given.headless && given.shell_allowed);
  ::signal(SIGPIPE, SIG_IGN);
  BrowserLaunchOptions options = given;
  if (is_headless_shell(binary) && !options.shell_version) options.shell_version = browser_version(binary);

  std::unique_ptr<BrowserProcess> browser(new BrowserProcess());
  browser->binary_ = binary;
  browser->profile_dir_ = make_profile_dir();
  if (options.proxy_server && !options.proxy_server->empty()) write_proxied_profile_preferences(browser->profile_dir_);

  SpawnOptions spawn;
  spawn.argv = chromium_arguments(options, browser->profile_dir_);
  spawn.argv.insert(spawn.argv.begin(), binary.string());
  // Chromium keeps its shared-memory files in TMPDIR (--disable-dev-shm-usage) and does not remove
  // them when killed; inside the profile they go with it.
  const fs::path browser_tmp = browser->profile_dir_ / "t";
  std::error_code ec;
  fs::create_directory(browser_tmp, ec);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) spawn.env.emplace_back(*e);
  }
  spawn.env.push_back("TMPDIR=" + browser_tmp.string());

  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create a pipe for Chromium.");
  UniqueFd to_read(to[0]), to_write(to[1]);
  if (::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("Cannot create a pipe for Chromium.");
  UniqueFd from_read(from[0]), from_write(from[1]);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() >= 0) {
    spawn.descriptors.push_back({devnull.get(), 0});
    // Chromium's own messages stay hidden unless a developer asks for them.
    if (std::getenv(kChromiumLogEnv) == nullptr) {
      spawn.descriptors.push_back({devnull.get(), 1});
      spawn.descriptors.push_back({devnull.get(), 2});
    }
  }
  // The browser reads commands from its fd 3 and writes replies and events to its fd 4.
  spawn.descriptors.push_back({to_read.get(), 3});
  spawn.descriptors.push_back({from_write.get(), 4});
  // A session of its own: its helpers share its process group, which close() kills as a whole.
  spawn.grouping = SpawnOptions::Grouping::kOwnSession;
  spawn.parent_death_signal = SIGKILL;

  // Registered and started under the registry's lock, so that kill_all_browsers() comes either
  // before, and then no browser starts, or once the browser exists, and then kills it. A browser
  // started while kill_all_browsers() ran would escape it: it and the helpers it starts would go on
  // writing into its profile while the ending capture child removes the folder around it, and
  // could leave part of that folder behind.
  bool ending = false;
  std::optional<SpawnError> failed;
  {
    std::lock_guard lock(registry_mutex());
    ending = no_more_browsers();
    if (!ending) {
      registry().insert(&browser->process_);
      browser->registered_ = true;
      try {
        browser->process_.start(spawn);
      } catch (const SpawnError& e) {
        failed = e;
      }
    }
  }
  if (ending) {
    browser->close();
    throw std::runtime_error("Cannot start Chromium: the program is ending.");
  }
  if (failed) {
    browser->close();
    if (failed->step() == SpawnError::Step::kFork) {
      throw std::runtime_error(std::string("Cannot start Chromium: ") + std::strerror(failed->error()));
    }
    if (failed->step() == SpawnError::Step::kPipe) throw std::runtime_error("Cannot create a pipe for Chromium.");
    throw std::runtime_error("Cannot start Chromium at " + binary.string() + ": " + std::strerror(failed->error()));
  }
  to_read.reset();
  from_write.reset();
  devnull.reset();

  browser->client_ =
      std::make_unique<DevToolsClient>(std::make_unique<PipeTransport>(std::move(to_write), std::move(from_read)));
  return browser;
}

BrowserProcess::~BrowserProcess() { close(); }

void BrowserProcess::close() {
  if (registered_) {
    std::lock_guard lock(registry_mutex());
    // The whole group: renderers, GPU and utility processes share the browser's group.
    process_.signal_group(SIGKILL);
    process_.signal(SIGKILL);
    registry().erase(&process_);
    registered_ = false;
  }
  process_.reap();
  if (client_) client_->close();
  if (!profile_dir_.empty()) {
    remove_tree_patiently(profile_dir_);
    profile_dir_.clear();
  }
}

void kill_all_browsers() noexcept {
  std::lock_guard lock(registry_mutex());
  no_more_browsers() = true;
  for (ChildProcess* browser : registry()) {
    browser->signal_group(SIGKILL);
    browser->signal(SIGKILL);
  }
}

void remove_tree_patiently(const fs::path& path) noexcept {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec && !fs::exists(path, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace skimrook
