// Crawl speed over a generated 1000-page site served in-process with keep-alive, a thread for each
// connection, and a fixed wait before each answer, as a server across the internet answers. Side
// by side in one run: the crawl one request at a time, the crawl with six requests in flight and,
// when its path is given, wget2 with six threads on the same server.
//
//   bench_crawl [--delay-ms N] [--spread-ms N] [--rounds N] [--wget2 PATH]
//
// --delay-ms: the wait before each answer (default 50; 0 measures the crawl's own work).
// --spread-ms: up to this much more before each answer, the same for a page in every run, so
// that answers side by side end out of the order they were asked in (default 0).
// --rounds: how many times the crawl with six requests and wget2 run, one after the other, so
// that the figures of a loaded machine can be read round by round (default 1).
// --wget2: a wget2 executable; it is run only against the loopback server, into a temporary
// folder that is removed afterwards.

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "crawler.h"

extern char** environ;

namespace {

constexpr int kPages = 1000;

// What the server answered since the last take(): requests, distinct pages, the connections they
// came on, and how many requests it was answering at once on average from the first request to
// the last answer. A client with six requests always on the wire keeps it near six; every wait of
// the client's own (taking an answer, sending the next request) shows as a lower figure.
struct Served {
  using Clock = std::chrono::steady_clock;
  struct Figures {
    std::size_t pages = 0;
    long requests = 0;
    std::size_t connections = 0;
    double at_once = 0;
  };

  std::mutex mutex;
  std::set<int> pages;
  long requests = 0;
  std::set<int> client_ports;
  double answering_s = 0;  // the sum of the time each request spent in the handler
  std::optional<Clock::time_point> first_arrival;
  Clock::time_point last_answer;

  void add(int page, int client_port, Clock::time_point arrived) {
    const Clock::time_point ready = Clock::now();
    const std::lock_guard<std::mutex> lock(mutex);
    pages.insert(page);
    ++requests;
    client_ports.insert(client_port);
    answering_s += std::chrono::duration<double>(ready - arrived).count();
    if (!first_arrival || arrived < *first_arrival) first_arrival = arrived;
    last_answer = std::max(last_answer, ready);
  }
  Figures take() {
    const std::lock_guard<std::mutex> lock(mutex);
    Figures out{pages.size(), requests, client_ports.size(), 0.0};
    if (first_arrival && last_answer > *first_arrival) {
      out.at_once = answering_s / std::chrono::duration<double>(last_answer - *first_arrival).count();
    }
    pages.clear();
    requests = 0;
    client_ports.clear();
    answering_s = 0;
    first_arrival.reset();
    last_answer = {};
    return out;
  }
};

// The extra wait of a page: spread evenly over 0..spread_ms, fixed by the page's number.
int extra_wait(int page, int spread_ms) {
  if (spread_ms <= 0) return 0;
  const auto mixed = static_cast<unsigned>(page) * 2654435761u;  // Knuth's multiplicative hash
  return static_cast<int>((mixed >> 8) % static_cast<unsigned>(spread_ms + 1));
}

// One row of figures; gives the pages a second.
double print_row(const char* name, const Served::Figures& served, std::size_t failed, double seconds) {
  const double rate = static_cast<double>(served.pages) / seconds;
  std::printf("%-28s %5zu pages %5ld requests %3zu failed %7.2f s %7.1f pages/s %5zu connections %5.2f at once\n", name,
              served.pages, served.requests, failed, seconds, rate, served.connections, served.at_once);
  std::fflush(stdout);
  return rate;
}

double crawl_row(const char* name, const std::string& start, long long parallel, Served& served) {
  auto client = skimrook::build_http_client(std::nullopt, 20.0, {}, 0.0, parallel);
  skimrook::CrawlLimits limits;
  limits.parallel_requests = parallel;
  const auto begin = std::chrono::steady_clock::now();
  const skimrook::CrawlResult result = skimrook::crawl_urls(start, *client, true, 10, true, false, kPages, limits);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  client->close();
  std::size_t failed = 0;
  for (const auto& entry : result.crawl_log) failed += entry.error ? 1 : 0;
  return print_row(name, served.take(), failed, seconds);
}

// wget2 fetching the whole site from the start page with six threads, only from the loopback
// server (no robots.txt, no proxy, no parent folders), writing into a fresh temporary folder.
double wget2_row(const std::string& wget2, const std::string& start, Served& served) {
  std::string folder_template = (std::filesystem::temp_directory_path() / "bench-wget2-XXXXXX").string();
  if (mkdtemp(folder_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 0;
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
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::filesystem::remove_all(folder);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const double rate = print_row("wget2 --max-threads=6", served.take(), code == 0 ? 0 : 1, seconds);
  if (code != 0) std::printf("  (wget2 exit status %d)\n", code);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int delay_ms = 50;
  int spread_ms = 0;
  int rounds = 1;
  std::string wget2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::atoi(argv[++i]);
    } else if (arg == "--spread-ms" && i + 1 < argc) {
      spread_ms = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--wget2" && i + 1 < argc) {
      wget2 = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--delay-ms N] [--spread-ms N] [--rounds N] [--wget2 PATH]\n", argv[0]);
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
    const auto arrived = std::chrono::steady_clock::now();
    const int n = std::stoi(req.matches[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms + extra_wait(n, spread_ms)));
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
    served.add(n, req.remote_port, arrived);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string start = "http://127.0.0.1:" + std::to_string(port) + "/p/0";

  std::printf("%d pages, %d ms before each answer", kPages, delay_ms);
  if (spread_ms > 0) std::printf(" and 0 to %d ms more, by page", spread_ms);
  std::printf("\n");
  std::printf("load before: %s\n", bench::uptime_text().c_str());
  crawl_row("crawl, 1 request at a time", start, 1, served);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double crawl_rate = crawl_row("crawl, 6 requests in flight", start, 6, served);
    if (wget2.empty()) continue;
    const double wget2_rate = wget2_row(wget2, start, served);
    if (wget2_rate > 0) ratios.push_back(crawl_rate / wget2_rate);
    std::printf("load now:    %s\n", bench::uptime_text().c_str());
  }
  if (!ratios.empty()) {
    std::printf("crawl / wget2 in pages/s, round by round:");
    for (const double ratio : ratios) std::printf(" %.2f", ratio);
    std::sort(ratios.begin(), ratios.end());
    std::printf("; median %.2f\n", ratios[ratios.size() / 2]);
  }
  std::printf("load after:  %s\n", bench::uptime_text().c_str());

  server.stop();
  listener.join();
  return 0;
}
