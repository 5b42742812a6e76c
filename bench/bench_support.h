#pragma once
// What the benchmarks share: a page server on loopback, a scratch folder, the program they drive
// and the machine's load, printed beside every figure.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace bench {

// `uptime` as one line, so that each figure is read against the load it was measured under.
inline std::string uptime_text() {
  std::string text;
  if (FILE* pipe = ::popen("uptime", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// CPU-seconds the whole machine has spent since boot (every core, idle and I/O wait left out), from
// the first line of /proc/stat. The difference between two readings counts what every process
// did meanwhile, browsers and their helpers included.
inline double machine_cpu_seconds() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return 0;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait,
                            &irq, &softirq, &steal);
  std::fclose(f);
  if (n < 3) return 0;
  return static_cast<double>(user + nice + system + irq + softirq + steal) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The two browsers a capture can run: Debian's headless shell and its full browser. Sets the
// environment that the capture (and its child) reads, and gives the binary chosen.
struct Browser {
  const char* name;
  const char* full_browser_env;  // the value of SKIMROOK_FULL_BROWSER
};
inline constexpr Browser kBrowsers[] = {{"full", "1"}, {"shell", "0"}};
inline void use_browser(const Browser& browser) { ::setenv("SKIMROOK_FULL_BROWSER", browser.full_browser_env, 1); }

// A page `height` CSS px tall of 1000 px bands, each of its own flat colour and numbered.
inline std::string bands_page(int height) {
  std::string html =
      "<!doctype html><html><head><title>tall</title><style>body{margin:0}div{height:1000px}"
      "</style></head><body>";
  for (int y = 0; y < height; y += 1000) {
    char color[16];
    std::snprintf(color, sizeof color, "#%02x%02x80", (y / 1000 * 37) % 256, (y / 1000 * 91) % 256);
    html += std::string("<div style=\"background:") + color + "\">" + std::to_string(y) + "</div>";
  }
  return html + "</body></html>";
}

// An HTTP server on 127.0.0.1 at a port the system picks; routes are added to server() before
// start(), and the destructor stops it.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

  [[nodiscard]] httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread listener_;
  int port_ = 0;
};

// A fresh folder under /tmp, removed with everything in it when the benchmark ends.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program built beside the benchmarks, whose capture child they run.
inline std::filesystem::path skimrook_executable() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "skimrook";
}

}  // namespace bench
