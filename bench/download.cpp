// Streams a generated 1 GiB body from a local server to disk with download_file and prints the
// throughput and the process's peak resident memory. Usage: bench_download [MiB]

#include "download.h"

#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const long long total = mib * 1024 * 1024;
  const std::string block(256 * 1024, 'x');

  httplib::Server server;
  server.Get("/big.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(total), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               (void)offset;
                               const size_t n = std::min(length, block.size());
                               return sink.write(block.data(), n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  char tmpl[] = "/tmp/skimrook-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto target = dir / "big.bin";
  auto client = skimrook::build_http_client(std::nullopt, 30.0);

  const auto start = std::chrono::steady_clock::now();
  const auto result = skimrook::download_file(*client, "http://127.0.0.1:" + std::to_string(port) + "/big.bin", target);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const bool downloaded = result.status == skimrook::FileStatus::downloaded;
  const skimrook::Json shown = skimrook::to_json(result);
  std::printf("status: %s, bytes written: %s\n", shown["status"].get<std::string>().c_str(),
              shown["size_bytes"].dump().c_str());
  if (downloaded && result.size_bytes) {
    // The bytes that reached the disk, not the size asked for: a short body must not look fast.
    const double written = static_cast<double>(*result.size_bytes);
    std::printf("download of %lld MiB asked, %.1f MiB written: %.2f s, %.1f MB/s\n", mib, written / (1024.0 * 1024.0),
                seconds, written / 1e6 / seconds);
  } else {
    std::printf("download failed after %.2f s: %s (no throughput figure)\n", seconds, shown["error"].dump().c_str());
  }
  std::printf("peak resident memory of the process (server and client together): %.1f MiB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);

  client->close();
  server.stop();
  listener.join();
  std::filesystem::remove_all(dir);
  return downloaded ? 0 : 1;
}
