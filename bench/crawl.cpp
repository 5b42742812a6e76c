// Crawl speed over a generated 1000-page site served in-process with keep-alive.

#include "crawler.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main() {
  constexpr int kPages = 1000;
  httplib::Server server;
  server.set_keep_alive_max_count(1'000'000);
  server.set_tcp_nodelay(true);  // headers and body go out in two writes; Nagle would hold the second
  server.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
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
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto client = skimrook::build_http_client(std::nullopt, 20.0);
  const std::string start = "http://127.0.0.1:" + std::to_string(port) + "/p/0";
  const auto begin = std::chrono::steady_clock::now();
  const skimrook::CrawlResult result = skimrook::crawl_urls(start, *client, true, 10, true, false, kPages);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  client->close();
  server.stop();
  listener.join();

  size_t failed = 0;
  for (const auto& entry : result.crawl_log) failed += entry.contains("error") ? 1 : 0;
  std::printf("pages: %zu, log entries: %zu, failed: %zu, %.3f s, %.0f pages/s\n", result.pages.size(),
              result.crawl_log.size(), failed, seconds, static_cast<double>(result.pages.size()) / seconds);
  return 0;
}
