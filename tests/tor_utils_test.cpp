// Identity rotation against real Tor daemons on loopback ports (no network needed): one with
// passwords and cookie authentication, one with no authentication, one with a password only; and
// against a scripted stand-in for the control port where a real Tor cannot misbehave on demand.

#include "tor_utils.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <optional>

#include "control_port_stand_in.h"
#include "test_fixtures.h"
#include "tor_control.h"

namespace skimrook {
namespace {

using test::Process;
using test::TempDir;

constexpr std::string_view kOk = "Tor NEWNYM signal sent successfully.";
constexpr std::string_view kFailed = "Tor NEWNYM failed: ";

// Passwords the first daemon accepts. The second holds a quote, CR/LF and a command that would
// stop Tor if it ever reached the control port as its own line.
const std::string kSecret = "secret";
const std::string kInjection = "x\"\r\nSIGNAL SHUTDOWN\r\n";
const std::string kQuoted = "q\"uo\\te\tS \x01 \xc3\xa9";

// Runs argv and returns its standard output (argv may hold any bytes, so no shell).
std::string capture_output(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + argv[0]);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string hash_password(const std::string& password) {
  return capture_output({"tor", "--quiet", "--hash-password", password});
}

// One Tor daemon, client only, with its own DataDirectory; stopped by PID and its folder removed.
class TorDaemon {
 public:
  explicit TorDaemon(const std::vector<std::string>& auth_lines) {
    const auto data = dir_ / "data";
    std::filesystem::create_directory(data);
    chmod(data.c_str(), 0700);
    // Tor picks its own ports and writes the control port to a file, so no port is chosen here
    // and then taken by a test running in parallel.
    std::string torrc = "DataDirectory " + data.string() +
                        "\nClientOnly 1\nDisableNetwork 1\nSocksPort 127.0.0.1:auto\nControlPort 127.0.0.1:auto" +
                        "\nControlPortWriteToFile " + (dir_ / "control_port").string() + "\nLog err stderr\n";
    for (const auto& line : auth_lines) torrc += line + "\n";
    test::write_text(dir_ / "torrc", torrc);
    cookie_file_ = data / "control_auth_cookie";
    process_ = std::make_unique<Process>(std::vector<std::string>{"tor", "-f", (dir_ / "torrc").string(), "--quiet"});
  }

  // Waits until the control port answers a PROTOCOLINFO.
  void wait_ready() {
    control_port_ = test::wait_for_tor_control_port(process_->pid(), dir_ / "control_port");
    TorControl probe("127.0.0.1", control_port_, {std::chrono::seconds(5), std::chrono::seconds(20)});
    (void)probe.protocol_info();
  }

  [[nodiscard]] bool alive() const { return waitpid(process_->pid(), nullptr, WNOHANG) == 0; }
  [[nodiscard]] int control_port() const { return control_port_; }
  [[nodiscard]] const std::filesystem::path& cookie_file() const { return cookie_file_; }

 private:
  TempDir dir_;  // declared first: removed after the daemon has stopped
  int control_port_ = 0;
  std::filesystem::path cookie_file_;
  std::unique_ptr<Process> process_;
};

class TorUtilsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string with_passwords = "HashedControlPassword " + hash_password(kSecret) + "\n" +
                                       "HashedControlPassword " + hash_password(kInjection) + "\n" +
                                       "HashedControlPassword " + hash_password(kQuoted) + "\nCookieAuthentication 1";
    // Started together so that their bootstraps overlap.
    password_tor_ = new TorDaemon({with_passwords});
    open_tor_ = new TorDaemon({});
    password_only_tor_ = new TorDaemon({"HashedControlPassword " + hash_password(kSecret)});
    password_tor_->wait_ready();
    open_tor_->wait_ready();
    password_only_tor_->wait_ready();
  }
  static void TearDownTestSuite() {
    delete password_tor_;
    delete open_tor_;
    delete password_only_tor_;
    password_tor_ = open_tor_ = password_only_tor_ = nullptr;
  }

  static inline TorDaemon* password_tor_ = nullptr;
  static inline TorDaemon* open_tor_ = nullptr;
  static inline TorDaemon* password_only_tor_ = nullptr;
};

TEST_F(TorUtilsTest, RightPasswordRotates) {
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", password_tor_->control_port(), kSecret);
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, kOk);
}

TEST_F(TorUtilsTest, HostNameWorksToo) {
  const auto [ok, message] = rotate_tor_identity("localhost", password_tor_->control_port(), kSecret);
  EXPECT_TRUE(ok) << message;
}

TEST_F(TorUtilsTest, WrongPasswordNamesTheAuthenticationFailure) {
  const std::string wrong = "not-the-secret-8f3a";
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", password_tor_->control_port(), wrong);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(message.starts_with(kFailed)) << message;
  EXPECT_NE(message.find("Authentication failed"), std::string::npos) << message;
  EXPECT_EQ(message.find(wrong), std::string::npos) << message;
  EXPECT_TRUE(password_tor_->alive());
}

// The real Tor offers COOKIE and SAFECOOKIE; the password-less path takes SAFECOOKIE. The stand-in
// offers both too and shows on the wire that the cookie's bytes never went out, only the proof.
TEST_F(TorUtilsTest, EmptyPasswordUsesSafeCookie) {
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", password_tor_->control_port(), "");
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, kOk);
  {
    TorControl control("127.0.0.1", password_tor_->control_port());
    EXPECT_EQ(control.authenticate_without_password(control.protocol_info()), "SAFECOOKIE");
    control.signal("NEWNYM");
    control.quit();
  }

  TempDir dir;
  const std::string cookie = "0123456789abcdefghijklmnopqrstuv";
  test::write_text(dir / "cookie", cookie);
  test::ControlPortStandIn stand_in(
      test::tor_like({.methods = "COOKIE,SAFECOOKIE", .cookie_file = (dir / "cookie").string(), .cookie = cookie}));
  const auto [stand_in_ok, stand_in_message] = rotate_tor_identity("127.0.0.1", stand_in.port(), "");
  EXPECT_TRUE(stand_in_ok) << stand_in_message;
  const auto lines = stand_in.lines();
  ASSERT_EQ(lines.size(), 5U) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "PROTOCOLINFO 1");
  EXPECT_TRUE(lines[1].starts_with("AUTHCHALLENGE SAFECOOKIE ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("AUTHENTICATE ")) << lines[2];
  EXPECT_EQ(lines[3], "SIGNAL NEWNYM");
  EXPECT_EQ(lines[4], "QUIT");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(test::hex_of(cookie)), std::string::npos) << line;
    EXPECT_EQ(line.find(cookie), std::string::npos) << line;
  }
}

// SAFECOOKIE against the real Tor by hand, and a "250+" data block in a GETINFO reply.
TEST_F(TorUtilsTest, SafeCookieByHandAndDataBlocks) {
  TorControl control("127.0.0.1", password_tor_->control_port());
  const TorProtocolInfo info = control.protocol_info();
  EXPECT_TRUE(info.offers("COOKIE"));
  EXPECT_TRUE(info.offers("SAFECOOKIE"));
  EXPECT_TRUE(info.offers("HASHEDPASSWORD"));
  ASSERT_TRUE(info.cookie_file.has_value());
  EXPECT_EQ(*info.cookie_file, password_tor_->cookie_file());
  EXPECT_FALSE(info.tor_version.empty());
  control.authenticate_safecookie(*info.cookie_file);
  // A "250+" line carries a data block that ends with a lone ".".
  const TorReply config = control.command("GETINFO config-text");
  ASSERT_TRUE(config.ok()) << config.summary();
  ASSERT_EQ(config.lines.size(), 2u);
  EXPECT_EQ(config.lines[0].text, "config-text=");
  ASSERT_TRUE(config.lines[0].data.has_value());
  EXPECT_NE(config.lines[0].data->find("ControlPort 127.0.0.1:auto"), std::string::npos) << *config.lines[0].data;
  EXPECT_EQ(config.summary(), "250 OK");
  EXPECT_EQ(control.get_info("config-text"), *config.lines[0].data);
  EXPECT_TRUE(control.get_info("status/bootstrap-phase").starts_with("NOTICE BOOTSTRAP PROGRESS="));
  control.signal("NEWNYM");
  control.quit();
}

TEST_F(TorUtilsTest, EmptyPasswordWithoutAuthenticationUsesNull) {
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", open_tor_->control_port(), "");
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, kOk);
}

TEST_F(TorUtilsTest, EmptyPasswordWhenOnlyAPasswordWillDo) {
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", password_only_tor_->control_port(), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, std::string(kFailed) + "Tor requires a control password (methods offered: HASHEDPASSWORD)");
}

TEST_F(TorUtilsTest, PasswordsWithSpecialBytesCannotInject) {
  struct Case {
    std::string password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {kInjection, true},                     // hexadecimal form, byte for byte
      {kQuoted, true},                        // quoted form with escapes
      {"y\"\r\nSIGNAL SHUTDOWN\r\n", false},  // same trick, not configured
      {"\"\nSIGNAL HALT\n", false},           // bare LF
      {"z\\\" SIGNAL SHUTDOWN", false},       // backslash before the quote
      {"\r\nAUTHENTICATE \"secret\"\r\nSIGNAL SHUTDOWN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.password));
    const auto [ok, message] = rotate_tor_identity("127.0.0.1", password_tor_->control_port(), c.password);
    EXPECT_EQ(ok, c.accepted) << message;
    if (!c.accepted) {
      EXPECT_NE(message.find("Authentication failed"), std::string::npos) << message;
    }
    EXPECT_EQ(message.find(c.password), std::string::npos);
    EXPECT_EQ(message.find("SIGNAL SHUTDOWN"), std::string::npos) << message;
    EXPECT_TRUE(password_tor_->alive());
  }
  // Still there and still answering.
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", password_tor_->control_port(), kSecret);
  EXPECT_TRUE(ok) << message;
  EXPECT_TRUE(password_tor_->alive());
}

TEST_F(TorUtilsTest, FailuresNeverShowThePassword) {
  const std::string password = "Pa55-w0rd-never-shown";
  const test::ClosedPort closed;
  const int closed_port = closed.port();
  for (const int port : {password_tor_->control_port(), password_only_tor_->control_port(), closed_port}) {
    const auto [ok, message] = rotate_tor_identity("127.0.0.1", port, password);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.starts_with(kFailed)) << message;
    EXPECT_EQ(message.find(password), std::string::npos) << message;
  }
}

TEST(TorUtils, NothingListening) {
  const test::ClosedPort closed;
  const int port = closed.port();
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", port, "secret");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message,
            std::string(kFailed) + "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(TorUtils, BadControlAddress) {
  struct Case {
    std::string host;
    long long port;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0, "Tor NEWNYM failed: invalid control port 0"},
      {"127.0.0.1", 70000, "Tor NEWNYM failed: invalid control port 70000"},
      {"127.0.0.1", -1, "Tor NEWNYM failed: invalid control port -1"},
      {"", 9051, "Tor NEWNYM failed: no control host given"},
  };
  for (const auto& c : cases) {
    const auto [ok, message] = rotate_tor_identity(c.host, c.port, "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, c.message);
  }
}

// A peer that accepts the connection and then says nothing: the wait for a reply must end.
TEST(TorUtils, SilentPeerTimesOut) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  const auto start = std::chrono::steady_clock::now();
  try {
    TorControl control("127.0.0.1", port, {std::chrono::seconds(2), std::chrono::milliseconds(300)});
    (void)control.protocol_info();
    ADD_FAILURE() << "a reply arrived from nowhere";
  } catch (const TorControlError& e) {
    EXPECT_STREQ(e.what(), "no reply from Tor within 300 ms");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "hang guard (100 times the 300 ms reply time-out): the wait for a reply did not end";

  // The caller's cancel test ends a wait that its time-out would let run on.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  try {
    TorControl control("127.0.0.1", port, {std::chrono::seconds(2), std::chrono::hours(1)},
                       [&] { return cancel.load(); });
    (void)control.protocol_info();
    ADD_FAILURE() << "a reply arrived from nowhere";
  } catch (const TorControlError& e) {
    EXPECT_STREQ(e.what(), "cancelled");
  }
  canceller.join();
  close(fd);
}

// ---------------------------------------------------------------------------------------------
// A control port that misbehaves

// A port that offers plain COOKIE without SAFECOOKIE could name any file and receive its bytes: it
// gets a refusal, and the file it names is never opened.
TEST(TorControlStandIn, CookieWithoutSafeCookieIsRefusedAndNoFileIsRead) {
  TempDir dir;
  const std::string secret = "not-for-the-port-0123456789abcde";
  test::write_text(dir / "secret", secret);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (dir / "secret").c_str(), IN_OPEN | IN_ACCESS), 0);

  test::ControlPortStandIn stand_in(test::tor_like({.methods = "COOKIE", .cookie_file = (dir / "secret").string()}));
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", stand_in.port(), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, std::string(kFailed) +
                         "the control port offers plain COOKIE authentication without SAFECOOKIE (methods "
                         "offered: COOKIE); refusing to send it the cookie file");
  for (const auto& line : stand_in.lines()) {
    EXPECT_FALSE(line.starts_with("AUTHENTICATE")) << line;
    EXPECT_EQ(line.find(test::hex_of(secret)), std::string::npos) << line;
  }
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the named file was opened";
  close(watch);
}

// The cookie file's name comes from the port: whatever it names, reading it never blocks and only
// a regular file of exactly 32 bytes is used.
TEST(TorControlStandIn, HostileCookieFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  test::write_text(dir / "short", std::string(31, 'c'));
  test::write_text(dir / "long", std::string(33, 'c'));
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {(dir / "fifo").string(), "is not a regular file"},   {"/dev/zero", "is not a regular file"},
      {(dir / "folder").string(), "is not a regular file"}, {(dir / "short").string(), "is not 32 bytes long"},
      {(dir / "long").string(), "is not 32 bytes long"},    {(dir / "missing").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::ControlPortStandIn stand_in(test::tor_like({.methods = "COOKIE,SAFECOOKIE", .cookie_file = c.path}));
    auto rotation =
        std::async(std::launch::async, [&] { return rotate_tor_identity("127.0.0.1", stand_in.port(), ""); });
    if (rotation.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Releases a reader stuck on the FIFO so that the test can end.
      const int writer = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      FAIL() << "hang guard (the exchange takes milliseconds): reading the cookie blocked";
    }
    const auto [ok, message] = rotation.get();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(message.starts_with(std::string(kFailed) + "cannot read the authentication cookie " + c.path) ||
                message.starts_with(std::string(kFailed) + "the authentication cookie " + c.path))
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    for (const auto& line : stand_in.lines()) EXPECT_FALSE(line.starts_with("AUTHENTICATE")) << line;
  }
}

// A server hash that does not prove knowledge of the cookie: no AUTHENTICATE is sent.
TEST(TorControlStandIn, BadSafeCookieServerHashIsNotAnswered) {
  TempDir dir;
  const std::string cookie(32, 'k');
  test::write_text(dir / "cookie", cookie);
  test::ControlPortStandIn stand_in(test::tor_like({.methods = "SAFECOOKIE",
                                                    .cookie_file = (dir / "cookie").string(),
                                                    .cookie = cookie,
                                                    .wrong_server_hash = true}));
  const auto [ok, message] = rotate_tor_identity("127.0.0.1", stand_in.port(), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message,
            std::string(kFailed) + "Tor's SAFECOOKIE server hash does not match the cookie; not authenticating");
  const auto lines = stand_in.lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_TRUE(lines[1].starts_with("AUTHCHALLENGE SAFECOOKIE ")) << lines[1];
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("AUTHENTICATE")) << line;
}

// Replies that are not the protocol, or that would have the controller buffer without end, end the
// exchange with a clear failure.
TEST(TorControlStandIn, MalformedAndOverLongReplies) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // the answer to PROTOCOLINFO
    std::string message;
  };
  std::string many_lines;
  for (int i = 0; i < 20000; ++i) many_lines += "250-" + std::string(60, 'x') + "\r\n";
  const std::vector<Case> cases = {
      {"not a reply", "hello\r\n", "Tor sent a malformed reply line"},
      {"two-digit code", "25 OK\r\n", "Tor sent a malformed reply line"},
      {"no separator", "250OK\r\n", "Tor sent a malformed reply line"},
      {"letters in the code", "2x0 OK\r\n", "Tor sent a malformed reply line"},
      {"empty line", "\r\n", "Tor sent a malformed reply line"},
      {"one endless line", std::string(70 * 1024, 'a'), "Tor sent an over-long reply line"},
      {"endless continuation", many_lines, "Tor sent an over-long reply"},
      {"endless data block", "250+x=\r\n" + many_lines, "Tor sent an over-long reply"},
      {"hangs up", std::nullopt, "Tor closed the control connection"},
      {"refusal", "552 Unrecognized\r\n", "PROTOCOLINFO refused: 552 Unrecognized"},
      {"no methods", "250-AUTH METHODS=\r\n250 OK\r\n", "PROTOCOLINFO named no authentication method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ControlPortStandIn stand_in([&c](const std::string&) { return c.reply; });
    const auto [ok, message] = rotate_tor_identity("127.0.0.1", stand_in.port(), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, std::string(kFailed) + c.message);
  }
}

// A command or argument holding CR, LF or NUL would let its second half run as a command of its
// own: it is refused before anything is sent.
TEST(TorControlStandIn, ArgumentsWithLineBreaksAreRefused) {
  test::ControlPortStandIn stand_in(test::tor_like({.methods = "NULL"}));
  TorControl control("127.0.0.1", stand_in.port());
  const std::vector<std::function<void()>> attempts = {
      [&] { control.signal("NEWNYM\r\nSIGNAL SHUTDOWN"); },
      [&] { control.signal("NEWNYM\nSIGNAL HALT"); },
      [&] { (void)control.get_info("version\rSIGNAL SHUTDOWN"); },
      [&] { (void)control.get_info(std::string("version\0SIGNAL SHUTDOWN", 23)); },
      [&] { (void)control.command("GETINFO version\r\nSIGNAL SHUTDOWN"); },
  };
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      attempts[i]();
      ADD_FAILURE() << "sent";
    } catch (const TorControlError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("refusing to send a command holding a line break")) << e.what();
    }
  }
  // The connection is still usable and nothing of the refused commands reached the port.
  EXPECT_EQ(control.authenticate_without_password(control.protocol_info()), "NULL");
  control.signal("NEWNYM");
  EXPECT_EQ(stand_in.lines(), (std::vector<std::string>{"PROTOCOLINFO 1", "AUTHENTICATE", "SIGNAL NEWNYM"}));
}

TEST(TorUtils, PasswordArgument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"secret", "\"secret\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there", "\"tab\\\there\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"a\nb", "610A62"},
      {"a\rb", "610D62"},
      {std::string("a\0b", 3), "610062"},
      {"x\"\r\n", "78220D0A"},
  };
  for (const auto& [password, expected] : cases) EXPECT_EQ(tor_password_argument(password), expected);
}

TEST(TorUtils, Unescape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/lib/tor/control_auth_cookie", "/var/lib/tor/control_auth_cookie"},
      {"a\\\"b\\\\c", "a\"b\\c"},
      {"\\n\\r\\t", "\n\r\t"},
      {"\\303\\251", "\xc3\xa9"},
      {"\\x41\\x4a", "AJ"},
      {"\\q", "q"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tor_unescape(in), out);
}

}  // namespace
}  // namespace skimrook
