// Crawl speed over a generated 1000-page site served in-process with keep-alive, a thread for each
// connection, and a fixed wait before each answer, as a server across the internet answers. Side
// by side in one run: the crawl one request at a time, the crawl with six requests in flight and,
// when its path is given, wget2 with six threads on the same server.
//
//   bench_crawl [--delay-ms N] [--wget2 PATH]
//
// --delay-ms: the wait before each answer (default 50; 0 measures the crawl's own work).
// --wget2: a wget2 executable; it is run only against the loopback server, into a temporary
// folder that is removed afterwards.

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "crawler.h"

extern char** environ;

namespace {

constexpr int kPages = 1000;

// What the server answered since the last take(): requests and distinct pages.
struct Served {
  std::mutex mutex;
  std::set<int> pages;
  long requests = 0;

  void add(int page) {
    const std::lock_guard<std::mutex> lock(mutex);
    pages.insert(page);
    ++requests;
  }
  std::pair<std::size_t, long> take() {
    const std::lock_guard<std::mutex> lock(mutex);
    const std::pair<std::size_t, long> out{pages.size(), requests};
    pages.clear();
    requests = 0;
    return out;
  }
};

void print_row(const char* name, std::size_t pages, long requests, std::size_t failed, double seconds) {
  std::printf("%-28s %6zu pages %6ld requests %4zu failed %8.2f s %8.1f pages/s\n", name, pages, requests, failed,
              seconds, static_cast<double>(pages) / seconds);
  std::fflush(stdout);
}

void crawl_row(const char* name, const std::string& start, long long parallel, Served& served) {
  auto client = skimrook::build_http_client(std::nullopt, 20.0, {}, 0.0, parallel);
  skimrook::CrawlLimits limits;
  limits.parallel_requests = parallel;
  const auto begin = std::chrono::steady_clock::now();
  const skimrook::CrawlResult result = skimrook::crawl_urls(start, *client, true, 10, true, false, kPages, limits);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  client->close();
  std::size_t failed = 0;
  for (const auto& entry : result.crawl_log) failed += entry.error ? 1 : 0;
  print_row(name, result.pages.size(), served.take().second, failed, seconds);
}

// wget2 fetching the whole site from the start page with six threads, only from the loopback
// server (no robots.txt, no proxy, no parent folders), writing into a fresh temporary folder.
void wget2_row(const std::string& wget2, const std::string& start, Served& served) {
  std::string folder_template = (std::filesystem::temp_directory_path() / "bench-wget2-XXXXXX").string();
  if (mkdtemp(folder_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  const std::filesystem::path folder = folder_template;
  std::vector<std::string> args = {
      wget2,         "--max-threads=6", "--no-robots", "--no-proxy", "--no-config",   "-r", "-l", "inf",
      "--no-parent", "--tries=1",       "-q",          "-P",         folder.string(), start};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, wget2.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn wget2");
    std::filesystem::remove_all(folder);
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::filesystem::remove_all(folder);
  const auto [pages, requests] = served.take();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  print_row("wget2 --max-threads=6", pages, requests, code == 0 ? 0 : 1, seconds);
  if (code != 0) std::printf("  (wget2 exit status %d)\n", code);
}

}  // namespace

int main(int argc, char** argv) {
  int delay_ms = 50;
  std::string wget2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::atoi(argv[++i]);
    } else if (arg == "--wget2" && i + 1 < argc) {
      wget2 = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--delay-ms N] [--wget2 PATH]\n", argv[0]);
      return 2;
    }
  }

  Served served;
  httplib::Server server;
  // A thread for every connection that the clients keep open, and more.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_keep_alive_max_count(1'000'000);
  server.set_tcp_nodelay(true);  // headers and body go out in two writes; Nagle would hold the second
  server.Get(R"(/p/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string html = "<!DOCTYPE html><html><head><title>Page " + std::to_string(n) + "</title></head><body>";
    html += "<h1>Page " + std::to_string(n) + "</h1><p>Some text on the page.</p><ul>";
    // Ten links each: a tree that reaches every page within a few levels, plus back links.
    for (int k = 1; k <= 10; ++k) {
      const int target = (n * 10 + k) % kPages;
      html += "<li><a href=\"/p/" + std::to_string(target) + "\">page " + std::to_string(target) + "</a></li>";
    }
    html += "<li><a href=\"/p/0#top\">home</a></li></ul></body></html>";
    // Upper-case type: the server library leaves it uncompressed (it would spend its time in
    // brotli otherwise); the crawl compares content types without case.
    res.set_content(html, "Text/HTML; charset=utf-8");
    served.add(n);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string start = "http://127.0.0.1:" + std::to_string(port) + "/p/0";

  std::printf("%d pages, %d ms before each answer\n", kPages, delay_ms);
  std::printf("load before: %s\n", bench::uptime_text().c_str());
  crawl_row("crawl, 1 request at a time", start, 1, served);
  crawl_row("crawl, 6 requests in flight", start, 6, served);
  if (!wget2.empty()) wget2_row(wget2, start, served);
  std::printf("load after:  %s\n", bench::uptime_text().c_str());

  server.stop();
  listener.join();
  return 0;
}
