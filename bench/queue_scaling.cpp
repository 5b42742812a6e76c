// A run shared through Redis, with 1, 2 and 4 capturing processes side by side in one run of this
// program: the coordinator alone, then with 1 and with 3 workers (one capture at a time each), on
// a loopback site whose pages each wait for an image (2 s by default), so that waiting, not the
// processor, is what more processes share out. Prints each run's wall time, its pages a second and
// its efficiency (pages a second against one process, divided by the processes).
//
//   bench_queue_scaling [PAGES] [WAIT_MS]      (default 40 pages, 2000 ms)
//
// It starts its own redis-server on a free loopback port, and skimrook-run from the build folder.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A port the system had free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child running `argv`, its output into `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out != nullptr) {
      ::dup2(::fileno(out), STDOUT_FILENO);
      ::dup2(::fileno(out), STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 40;
  const int wait_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
  const fs::path run_binary = bench::skimrook_executable().parent_path() / "skimrook-run";

  bench::LoopbackServer site;
  site.server().Get(R"(/(p\d+)?)", [pages](const httplib::Request& req, httplib::Response& res) {
    std::string links;
    if (req.path == "/") {
      for (int i = 1; i < pages; ++i) links += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
    }
    res.set_content("<!doctype html><title>Page " + req.path + "</title><body style=\"background:#9ac\">" + links +
                        "<img src=\"/slow.png?for=" + req.path + "\"></body>",
                    "text/html");
  });
  site.server().Get("/slow.png", [wait_ms](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    res.set_content("", "image/png");
  });
  site.start();

  const bench::ScratchFolder scratch("bench-queue");
  const fs::path redis_dir = scratch.path() / "redis";
  fs::create_directories(redis_dir);
  const int port = free_port();
  const pid_t redis =
      spawn({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port), "--dir", redis_dir.string(),
             "--appendonly", "yes", "--maxmemory-policy", "noeviction", "--save", ""},
            scratch.path(), scratch.path() / "redis.log");
  const std::string url = "redis://127.0.0.1:" + std::to_string(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const fs::path config = scratch.path() / "config.json";
  skimrook::Json cfg = skimrook::default_config();
  cfg["browser"]["settle_delay_ms"] = 0;
  cfg["browser"]["scroll_delay_ms"] = 0;
  skimrook::save_config(cfg, config);

  std::printf("Machine load: %s\n", bench::uptime_text().c_str());
  std::printf("%d pages, each waiting %d ms for an image; one capture at a time in each process.\n\n", pages, wait_ms);
  std::printf("%10s  %10s  %12s  %10s\n", "processes", "wall (s)", "pages / s", "efficiency");
  double one = 0;
  for (const int processes : {1, 2, 4}) {
    const fs::path out = scratch.path() / ("out" + std::to_string(processes));
    fs::create_directories(out);
    std::vector<pid_t> workers;
    for (int w = 1; w < processes; ++w) {
      workers.push_back(spawn({run_binary.string(), "--config", config.string(), "--worker", url, "--out", out.string(),
                               "--exit-when-idle"},
                              scratch.path(), out.string() + ".worker" + std::to_string(w) + ".log"));
    }
    const auto start = Clock::now();
    const pid_t coordinator =
        spawn({run_binary.string(), "--config", config.string(), "--no-tor", "--url", site.url("/"), "--follow-links",
               "--max-depth", "1", "--max-pages", std::to_string(pages), "--out", out.string(), "--queue", url},
              scratch.path(), out.string() + ".coordinator.log");
    const int status = wait_for(coordinator);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (const pid_t worker : workers) (void)wait_for(worker);
    const double rate = pages / wall;
    if (processes == 1) one = rate;
    std::printf("%10d  %10.1f  %12.2f  %10.2f%s\n", processes, wall, rate, rate / one / processes,
                status == 0 ? "" : "  (the run failed)");
  }
  ::kill(redis, SIGTERM);
  (void)wait_for(redis);
  return 0;
}
