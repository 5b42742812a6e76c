#include "tor_control.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "ascii.h"
#include "file_io.h"
#include "unique_fd.h"

namespace skimrook {
namespace {

using Clock = std::chrono::steady_clock;

// Tor's replies to our few commands are small; these caps only stop a misbehaving peer from
// making us buffer without end.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

constexpr std::size_t kCookieBytes = 32;
constexpr std::size_t kNonceBytes = 32;
constexpr std::string_view kServerHashKey = "Tor safe cookie authentication server-to-controller hash";
constexpr std::string_view kClientHashKey = "Tor safe cookie authentication controller-to-server hash";
// How often a wait asks whether the caller has cancelled it.
constexpr int kCancelPollMs = 100;

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; false on time-out. Retries on EINTR. With a
// `cancelled` test, the wait goes in short slices and throws once the test answers true.
bool poll_until(int fd, short events, Clock::time_point deadline, const std::function<bool()>& cancelled) {
  for (;;) {
    if (cancelled && cancelled()) throw TorControlError("cancelled");
    int slice = remaining_ms(deadline);
    const bool last_slice = !cancelled || slice <= kCancelPollMs;
    if (!last_slice) slice = kCancelPollMs;
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, slice);
    if (rc > 0) return true;
    if (rc == 0) {
      if (last_slice) return false;
      continue;
    }
    if (errno != EINTR) throw TorControlError("waiting on the control connection failed: " + errno_text(errno));
  }
}

// Non-blocking connect bounded by `deadline`; returns the connected socket, or none with the cause.
UniqueFd connect_one(const addrinfo& ai, Clock::time_point deadline, const std::function<bool()>& cancelled,
                     std::string& last_error, bool& timed_out) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (fd.get() < 0) {
    last_error = errno_text(errno);
    return UniqueFd();
  }
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      last_error = errno_text(errno);
      return UniqueFd();
    }
    if (!poll_until(fd.get(), POLLOUT, deadline, cancelled)) {
      timed_out = true;
      return UniqueFd();
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      last_error = errno_text(err);
      return UniqueFd();
    }
  }
  return fd;
}

// Bytes as upper-case hexadecimal digits, the form Tor's control protocol reads.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), size), HexCase::kUpper);
}

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The path comes from the control port's own reply, so it is treated as hostile: opening must not
// block (a FIFO would wait for a writer, a device could wait for ever), only a regular file of the
// cookie's exact size is read, and never more than that size.
std::string read_cookie(const std::filesystem::path& cookie_file) {
  const std::string name = cookie_file.string();
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    throw TorControlError("cannot read the authentication cookie " + name + ": " + errno_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw TorControlError("cannot read the authentication cookie " + name + ": " + errno_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    throw TorControlError("the authentication cookie " + name + " is not a regular file");
  }
  if (info.st_size != static_cast<off_t>(kCookieBytes)) {
    throw TorControlError("the authentication cookie " + name + " is not " + std::to_string(kCookieBytes) +
                          " bytes long");
  }
  std::string bytes;
  const bool read = read_to_end(fd.get(), bytes, kCookieBytes);
  if (!read || bytes.size() != kCookieBytes) {
    const std::string cause = !read ? errno_text() : "it is shorter than its size said";
    throw TorControlError("cannot read the authentication cookie " + name + ": " + cause);
  }
  return bytes;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  if (ok == nullptr || len != out.size()) throw TorControlError("HMAC-SHA256 failed");
  return out;
}

std::string refusal(std::string_view what, const TorReply& reply) {
  return std::string(what) + " refused: " + reply.summary();
}

}  // namespace

std::optional<std::string> tor_reply_value(std::string_view line, std::string_view key) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t eq = line.find('=', pos);
    const std::size_t sp = line.find(' ', pos);
    if (eq != std::string_view::npos && (sp == std::string_view::npos || eq < sp)) {
      const std::string_view name = line.substr(pos, eq - pos);
      std::size_t vstart = eq + 1;
      std::size_t vend = 0;
      std::string value;
      if (vstart < line.size() && line[vstart] == '"') {
        std::size_t i = vstart + 1;
        while (i < line.size() && line[i] != '"') i += (line[i] == '\\') ? 2 : 1;
        if (i >= line.size()) return std::nullopt;  // unterminated quote
        value = tor_unescape(line.substr(vstart + 1, i - vstart - 1));
        vend = i + 1;
      } else {
        vend = line.find(' ', vstart);
        if (vend == std::string_view::npos) vend = line.size();
        value = std::string(line.substr(vstart, vend - vstart));
      }
      if (name == key) return value;
      pos = vend;
    } else {
      pos = (sp == std::string_view::npos) ? line.size() : sp;
    }
  }
  return std::nullopt;
}

std::string TorReply::summary() const {
  if (lines.empty()) return "empty reply";
  return std::to_string(lines.back().code) + " " + lines.back().text;
}

bool TorProtocolInfo::offers(std::string_view method) const {
  for (const auto& m : auth_methods) {
    if (m == method) return true;
  }
  return false;
}

std::string tor_password_argument(std::string_view password) {
  // A quoted string cannot carry CR or LF (Tor reads the command up to the line end and has no
  // escape that decodes to them) nor NUL; the hexadecimal form carries any byte.
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return to_hex(reinterpret_cast<const unsigned char*>(password.data()), password.size());
  }
  std::string out = "\"";
  for (const char c : password) {
    const auto u = static_cast<unsigned char>(c);
    // Tor reads "\X" as X for every X other than its few C escapes, so a backslash before a
    // quote, a backslash or a control byte keeps that byte literal.
    if (c == '\\' || c == '"' || u < 0x20 || u == 0x7F) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string tor_unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x':
        if (i + 2 < body.size() && hex_digit_value(body[i + 1]) >= 0 && hex_digit_value(body[i + 2]) >= 0) {
          out.push_back(static_cast<char>(hex_digit_value(body[i + 1]) * 16 + hex_digit_value(body[i + 2])));
          i += 2;
        } else {
          out.push_back('x');
        }
        break;
      default:
        if (e >= '0' && e <= '7' && i + 2 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7' &&
            body[i + 2] >= '0' && body[i + 2] <= '7') {
          const int v = (e - '0') * 64 + (body[i + 1] - '0') * 8 + (body[i + 2] - '0');
          out.push_back(static_cast<char>(v & 0xFF));
          i += 2;
        } else {
          out.push_back(e);
        }
    }
  }
  return out;
}

TorControl::TorControl(std::string_view host, long long port, TorControlTimeouts timeouts,
                       std::function<bool()> cancelled)
    : timeouts_(timeouts), cancelled_(std::move(cancelled)) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  if (port < 1 || port > 65535) throw TorControlError("invalid control port " + std::to_string(port));
  if (host.empty()) throw TorControlError("no control host given");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &raw);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
    // AI_ADDRCONFIG hides loopback addresses on a machine without other interfaces; ask again.
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &raw);
  }
  if (rc != 0) {
    const std::string cause = (rc == EAI_SYSTEM) ? errno_text(errno) : gai_strerror(rc);
    throw TorControlError("could not resolve " + host_text + ": " + cause);
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  const auto deadline = Clock::now() + timeouts_.connect;
  std::string last_error = "no address";
  bool timed_out = false;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd = connect_one(*ai, deadline, cancelled_, last_error, timed_out);
    if (fd.get() >= 0) {
      fd_ = std::move(fd);
      return;
    }
    if (timed_out) break;
  }
  if (timed_out) {
    throw TorControlError("connecting to " + where + " timed out after " + seconds_text(timeouts_.connect));
  }
  throw TorControlError("could not connect to " + where + ": " + last_error);
}

TorControl::~TorControl() {
  if (fd_.get() < 0) return;
  // Polite goodbye without waiting for the answer; MSG_NOSIGNAL because Tor may have hung up.
  static constexpr std::string_view kQuit = "QUIT\r\n";
  [[maybe_unused]] const ssize_t sent = ::send(fd_.get(), kQuit.data(), kQuit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close_now();
}

bool TorControl::wait_for(short events, Clock::time_point deadline) const {
  return poll_until(fd_.get(), events, deadline, cancelled_);
}

void TorControl::close_now() noexcept {
  fd_.reset();
  buffer_.clear();
}

void TorControl::send_all(std::string_view bytes) {
  if (fd_.get() < 0) throw TorControlError("the control connection is closed");
  const auto deadline = Clock::now() + timeouts_.reply;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(POLLOUT, deadline)) {
        throw TorControlError("sending to Tor timed out after " + seconds_text(timeouts_.reply));
      }
      continue;
    }
    const int err = errno;
    close_now();
    throw TorControlError("sending to Tor failed: " + errno_text(err));
  }
}

std::string TorControl::read_line(Clock::time_point deadline) {
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer_.size() > kMaxLineBytes) {
      close_now();
      throw TorControlError("Tor sent an over-long reply line");
    }
    if (fd_.get() < 0) throw TorControlError("the control connection is closed");
    if (!wait_for(POLLIN, deadline)) {
      throw TorControlError("no reply from Tor within " + seconds_text(timeouts_.reply));
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    const std::string cause =
        (n == 0) ? "Tor closed the control connection" : "reading from Tor failed: " + errno_text(errno);
    close_now();
    throw TorControlError(cause);
  }
}

TorReply TorControl::read_reply(Clock::time_point deadline) {
  TorReply reply;
  std::size_t total = 0;
  for (;;) {
    const std::string line = read_line(deadline);
    total += line.size();
    if (total > kMaxReplyBytes) {
      close_now();
      throw TorControlError("Tor sent an over-long reply");
    }
    if (line.size() < 4 || !is_ascii_digit(line[0]) || !is_ascii_digit(line[1]) || !is_ascii_digit(line[2]) ||
        (line[3] != ' ' && line[3] != '-' && line[3] != '+')) {
      close_now();
      throw TorControlError("Tor sent a malformed reply line");
    }
    TorReplyLine entry;
    entry.code = std::stoi(line.substr(0, 3));
    entry.text = line.substr(4);
    const char sep = line[3];
    if (sep == '+') {
      std::string data;
      for (;;) {
        std::string dl = read_line(deadline);
        total += dl.size();
        if (total > kMaxReplyBytes) {
          close_now();
          throw TorControlError("Tor sent an over-long reply");
        }
        if (dl == ".") break;
        if (dl.starts_with(".")) dl.erase(0, 1);
        if (!data.empty()) data.push_back('\n');
        data += dl;
      }
      entry.data = std::move(data);
    }
    reply.lines.push_back(std::move(entry));
    if (sep == ' ') return reply;
  }
}

TorReply TorControl::command(std::string_view line, std::string_view shown_as) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw TorControlError("refusing to send a command holding a line break: " +
                          std::string(shown_as.empty() ? "(command)" : shown_as));
  }
  std::string wire(line);
  wire += "\r\n";
  send_all(wire);
  return read_reply(Clock::now() + timeouts_.reply);
}

TorProtocolInfo TorControl::protocol_info() {
  const TorReply reply = command("PROTOCOLINFO 1");
  if (!reply.ok()) throw TorControlError(refusal("PROTOCOLINFO", reply));
  TorProtocolInfo info;
  for (const auto& l : reply.lines) {
    if (l.text.starts_with("AUTH ")) {
      const std::string_view rest = std::string_view(l.text).substr(5);
      if (const auto methods = tor_reply_value(rest, "METHODS")) {
        std::size_t start = 0;
        while (start <= methods->size()) {
          std::size_t comma = methods->find(',', start);
          if (comma == std::string::npos) comma = methods->size();
          if (comma > start) info.auth_methods.push_back(methods->substr(start, comma - start));
          start = comma + 1;
        }
      }
      if (const auto cookie = tor_reply_value(rest, "COOKIEFILE")) info.cookie_file = *cookie;
    } else if (l.text.starts_with("VERSION ")) {
      if (const auto v = tor_reply_value(std::string_view(l.text).substr(8), "Tor")) info.tor_version = *v;
    }
  }
  if (info.auth_methods.empty()) throw TorControlError("PROTOCOLINFO named no authentication method");
  return info;
}

void TorControl::authenticate_password(std::string_view password) {
  // The failure texts name the command only; the argument is the password.
  const TorReply reply = command("AUTHENTICATE " + tor_password_argument(password), "AUTHENTICATE");
  if (!reply.ok()) throw TorControlError(refusal("AUTHENTICATE", reply));
}

void TorControl::authenticate_safecookie(const std::filesystem::path& cookie_file) {
  const std::string cookie = read_cookie(cookie_file);
  std::array<unsigned char, kNonceBytes> client_nonce{};
  if (RAND_bytes(client_nonce.data(), static_cast<int>(client_nonce.size())) != 1) {
    throw TorControlError("could not make a random nonce");
  }
  const TorReply reply = command("AUTHCHALLENGE SAFECOOKIE " + to_hex(client_nonce.data(), client_nonce.size()));
  if (!reply.ok()) throw TorControlError(refusal("AUTHCHALLENGE", reply));
  const std::string& text = reply.lines.back().text;
  if (!text.starts_with("AUTHCHALLENGE ")) throw TorControlError("unexpected AUTHCHALLENGE reply");
  const auto server_hash_hex = tor_reply_value(std::string_view(text).substr(14), "SERVERHASH");
  const auto server_nonce_hex = tor_reply_value(std::string_view(text).substr(14), "SERVERNONCE");
  const auto server_hash = server_hash_hex ? from_hex(*server_hash_hex) : std::nullopt;
  const auto server_nonce = server_nonce_hex ? from_hex(*server_nonce_hex) : std::nullopt;
  if (!server_hash || !server_nonce || server_hash->size() != 32 || server_nonce->size() != kNonceBytes) {
    throw TorControlError("unreadable AUTHCHALLENGE reply");
  }

  std::string message = cookie;
  message.append(reinterpret_cast<const char*>(client_nonce.data()), client_nonce.size());
  message += *server_nonce;
  const auto expected = hmac_sha256(kServerHashKey, message);
  // A controller that skipped this check would hand the cookie's proof to anyone listening on the port.
  if (CRYPTO_memcmp(expected.data(), server_hash->data(), expected.size()) != 0) {
    throw TorControlError("Tor's SAFECOOKIE server hash does not match the cookie; not authenticating");
  }
  const auto client_hash = hmac_sha256(kClientHashKey, message);
  const TorReply auth = command("AUTHENTICATE " + to_hex(client_hash.data(), client_hash.size()), "AUTHENTICATE");
  if (!auth.ok()) throw TorControlError(refusal("AUTHENTICATE", auth));
}

void TorControl::authenticate_null() {
  const TorReply reply = command("AUTHENTICATE");
  if (!reply.ok()) throw TorControlError(refusal("AUTHENTICATE", reply));
}

std::string TorControl::authenticate_without_password(const TorProtocolInfo& info) {
  if (info.offers("SAFECOOKIE") && info.cookie_file) {
    authenticate_safecookie(*info.cookie_file);
    return "SAFECOOKIE";
  }
  if (info.offers("NULL")) {
    authenticate_null();
    return "NULL";
  }
  std::string methods;
  for (const auto& m : info.auth_methods) methods += (methods.empty() ? "" : ",") + m;
  if (info.offers("COOKIE")) {
    // Every Tor that offers COOKIE also offers SAFECOOKIE; a port that does not is not to be
    // trusted with the bytes of whatever file it names.
    throw TorControlError("the control port offers plain COOKIE authentication without SAFECOOKIE (methods offered: " +
                          methods + "); refusing to send it the cookie file");
  }
  throw TorControlError("Tor requires a control password (methods offered: " + methods + ")");
}

std::string TorControl::get_info(std::string_view key) {
  const std::string line = "GETINFO " + std::string(key);
  const TorReply reply = command(line);
  if (!reply.ok()) throw TorControlError(refusal(line, reply));
  const std::string prefix = std::string(key) + "=";
  for (const auto& l : reply.lines) {
    if (!l.text.starts_with(prefix)) continue;
    if (l.data) return *l.data;
    return l.text.substr(prefix.size());
  }
  throw TorControlError("Tor's reply to " + line + " holds no value for " + std::string(key));
}

void TorControl::signal(std::string_view name) {
  const std::string line = "SIGNAL " + std::string(name);
  const TorReply reply = command(line);
  if (!reply.ok()) throw TorControlError(refusal(line, reply));
}

void TorControl::quit() {
  if (fd_.get() < 0) throw TorControlError("the control connection is closed");
  TorReply reply;
  try {
    reply = command("QUIT");
  } catch (...) {
    close_now();
    throw;
  }
  close_now();
  if (!reply.ok()) throw TorControlError(refusal("QUIT", reply));
}

}  // namespace skimrook
