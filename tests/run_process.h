#pragma once
// skimrook-run as a user starts it, for the tests that run the built executable: the process with
// its outputs, and what a whole run left (its pages, its archive's records, its files).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "archive_test_support.h"
#include "json_style.h"
#include "output_folder.h"
#include "sha256.h"
#include "test_fixtures.h"
#include "warc_reader.h"

extern char** environ;

namespace skimrook::test {

namespace fs = std::filesystem;

inline const std::filesystem::path kRunBinary = SKIMROOK_RUN_BINARY;

// The environment of the program: this one's without DISPLAY.
inline std::vector<std::string> environment_without_display() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env.emplace_back(*e);
  }
  return env;
}

// skimrook-run started in `cwd` with `args`, standard output into a file; standard error into a
// file too, or, with `terminal`, onto a pseudo-terminal that the object reads. Ended by its PID
// (SIGKILL) if still running when the object goes.
class RunProcess {
 public:
  // With `terminal`, standard error is a pseudo-terminal; with `out_on_terminal` too, standard
  // output shares it, as when a user runs the program in a terminal.
  // With `prefix`, the program is started by that command (its first word an absolute path), its
  // own path and `args` after it.
  RunProcess(const fs::path& cwd, const std::vector<std::string>& args, bool terminal = false,
             bool out_on_terminal = false, const std::vector<std::string>& prefix = {})
      : out_file_(cwd.parent_path() / (cwd.filename().string() + ".stdout")),
        err_file_(cwd.parent_path() / (cwd.filename().string() + ".stderr")) {
    std::vector<std::string> argv = prefix;
    argv.push_back(kRunBinary.string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> arg_ptrs;
    for (auto& a : argv) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    std::vector<std::string> env = environment_without_display();
    std::vector<char*> env_ptrs;
    for (auto& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    const int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) throw std::runtime_error("cannot open the output files");
    const std::string dir = cwd.string();
    pid_ = terminal ? ::forkpty(&master_, nullptr, nullptr, nullptr) : ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      if (!(terminal && out_on_terminal)) ::dup2(out, STDOUT_FILENO);
      if (!terminal) ::dup2(err, STDERR_FILENO);
      ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error("cannot start skimrook-run");
    if (terminal) reader_ = std::thread([this] { read_terminal(); });
  }
  ~RunProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  RunProcess(const RunProcess&) = delete;
  RunProcess& operator=(const RunProcess&) = delete;

  void signal(int sig) const { ::kill(pid_, sig); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Types `keys` on the terminal (Ctrl+C is "\x03").
  void type(const std::string& keys) const { [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size()); }

  // The exit status (a signal's death as 128 + its number); nullopt after `limit` (a hang guard).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status_ && reader_.joinable()) reader_.join();
    return status_;
  }

  [[nodiscard]] std::string out() const { return read_text(out_file_); }
  [[nodiscard]] std::string err() const { return terminal_text_.empty() ? read_text(err_file_) : terminal_text_; }
  [[nodiscard]] std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void read_terminal() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        terminal_text_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EIO once the program and its children have closed the terminal
    }
  }

  fs::path out_file_;
  fs::path err_file_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::thread reader_;
  std::string terminal_text_;
  std::optional<int> status_;
};

// The lines of a run's journal whose kind is `kind`.
inline int journal_lines(const fs::path& journal, const std::string& kind) {
  int count = 0;
  std::istringstream in(read_text(journal));
  for (std::string line; std::getline(in, line);) {
    if (line.find("{\"journal\": \"" + kind + "\"") == 0) ++count;
  }
  return count;
}

// The JSON log a run announced on standard output.
inline std::filesystem::path announced_log(const RunProcess& run) {
  for (const std::string& line : run.out_lines()) {
    if (line.ends_with(".json") && line.find("/logs/run_") != std::string::npos) return line;
  }
  return {};
}

// What a whole run of the slow site left: each page's URL, status and picture's size, and how many
// records of each type the web archive holds for each URL.
struct RunOutcome {
  std::vector<std::tuple<std::string, std::string, std::uintmax_t>> pages;
  std::map<std::pair<std::string, std::string>, int> records;  // (type, target URI) -> count
};

inline RunOutcome outcome_of(const fs::path& log) {
  RunOutcome outcome;
  const Json record = parse_json(read_text(log));
  for (const Json& page : record["pages"]) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(page["screenshot"].get<std::string>(), ec);
    outcome.pages.emplace_back(page["url_requested"], page["status"], ec ? 0 : size);
  }
  const fs::path base = log.parent_path().parent_path();
  const fs::path wacz = base / "archives" / ("run_" + record["run_id"].get<std::string>() + ".wacz");
  const fs::path warc = base.parent_path() / "unpacked.warc.gz";
  const auto unpacked =
      run_command("unzip -p " + shell_quote(wacz.string()) + " archive/data.warc.gz > " + shell_quote(warc.string()));
  EXPECT_EQ(unpacked.exit_code, 0) << unpacked.output;
  const WarcScan scan = scan_warc(warc);
  EXPECT_TRUE(scan.complete()) << scan.stopped;
  for (const WarcRecordInfo& info : scan.records) {
    if (!info.target_uri.empty()) ++outcome.records[{info.type, info.target_uri}];
  }
  fs::remove(warc);
  return outcome;
}

// Every file below `dir` but the hidden working files, with its digest.
inline std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    files[fs::relative(entry.path(), dir).string()] = sha256_hex(read_text(entry.path()));
  }
  return files;
}

// What a resumed run must keep: its hash list holds (`sha256sum -c` in `out`), and every file of
// `before` (files_below of `out` before the resume) but the run's log and journal, which go on, is
// still there as it was, or moved aside under its second name, which the hash list names too.
// Returns the files after.
inline std::map<std::string, std::string> expect_kept_and_hashed(const fs::path& out, const std::string& run_id,
                                                                 const std::map<std::string, std::string>& before) {
  const auto check =
      run_command("cd " + shell_quote(out.string()) + " && sha256sum --quiet -c logs/run_" + run_id + ".sha256 2>&1");
  EXPECT_EQ(check.exit_code, 0) << check.output;
  std::map<std::string, std::string> after = files_below(out);
  const std::string hash_list = read_text(out / "logs" / ("run_" + run_id + ".sha256"));
  for (const auto& [name, digest] : before) {
    if (name == "logs/run_" + run_id + ".json" || name == "logs/run_" + run_id + ".journal") continue;
    const std::string aside = numbered_name(name, 2);
    const bool kept = after.contains(name) && after.at(name) == digest;
    const bool moved = after.contains(aside) && after.at(aside) == digest;
    EXPECT_TRUE(kept || moved) << name;
    if (moved) {
      EXPECT_NE(hash_list.find(aside), std::string::npos) << aside;
    }
  }
  return after;
}

// The capture child of the run `pid`: its child process that runs the same executable.
inline std::optional<pid_t> capture_child_of(pid_t pid) {
  const fs::path program = fs::canonical(kRunBinary);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(read_text(task.path() / "children"));
    for (pid_t child = 0; children >> child;) {
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == program) return child;
    }
  }
  return std::nullopt;
}

// Every capture child of the run `pid`.
inline std::vector<pid_t> capture_children_of(pid_t pid) {
  const fs::path program = fs::canonical(kRunBinary);
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(read_text(task.path() / "children"));
    for (pid_t child = 0; children >> child;) {
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == program) found.push_back(child);
    }
  }
  return found;
}

}  // namespace skimrook::test
