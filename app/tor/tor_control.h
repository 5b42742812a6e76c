#pragma once
// A small client of Tor's control protocol: one TCP connection to the control port, the
// commands the program needs (PROTOCOLINFO, AUTHENTICATE, AUTHCHALLENGE, SIGNAL, QUIT) and
// multi-line replies, GETINFO. Every wait is bounded so that a hung daemon cannot block the caller
// for ever, and a caller may also cut every wait short. The calls run on the caller's thread; one TorControl belongs to
// one thread at a time, and separate objects share nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace skimrook {

// A failure of the control exchange as a whole (connection, time-out, refusal, bad reply).
// The text never contains a password.
class TorControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of a reply: "250-KEY=VALUE" gives code 250 and text "KEY=VALUE". A "250+" line carries
// the following data block (dot-unstuffed, lines joined by "\n") in `data`.
struct TorReplyLine {
  int code = 0;
  std::string text;
  std::optional<std::string> data;
};

struct TorReply {
  std::vector<TorReplyLine> lines;  // never empty once read

  // The status code of the final line.
  [[nodiscard]] int code() const { return lines.empty() ? 0 : lines.back().code; }
  [[nodiscard]] bool ok() const { return code() >= 200 && code() < 300; }
  // The final line as "CODE text", for failure messages.
  [[nodiscard]] std::string summary() const;
};

// What PROTOCOLINFO 1 told us.
struct TorProtocolInfo {
  std::vector<std::string> auth_methods;  // e.g. "COOKIE", "SAFECOOKIE", "HASHEDPASSWORD", "NULL"
  std::optional<std::filesystem::path> cookie_file;
  std::string tor_version;  // "" when not given

  [[nodiscard]] bool offers(std::string_view method) const;
};

struct TorControlTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds reply{15'000};  // per reply, from the moment the command is sent
};

class TorControl {
 public:
  // Opens the TCP connection. Throws TorControlError naming the host, the port and the cause.
  // `cancelled`, when given, is asked about ten times a second during every wait (connecting,
  // sending, reading); once it answers true the wait ends with TorControlError "cancelled".
  TorControl(std::string_view host, long long port, TorControlTimeouts timeouts = {},
             std::function<bool()> cancelled = {});
  // Sends QUIT without waiting (best effort) when the connection is still open, then closes it.
  ~TorControl();
  TorControl(const TorControl&) = delete;
  TorControl& operator=(const TorControl&) = delete;

  // Sends one command line (CRLF is added) and reads its whole reply. The line must not contain
  // CR, LF or NUL. `shown_as` replaces the command in failure texts (used to keep secrets out).
  // Throws TorControlError on a transport failure or time-out; a refusal is returned, not thrown.
  [[nodiscard]] TorReply command(std::string_view line, std::string_view shown_as = {});

  // PROTOCOLINFO 1. Throws TorControlError when refused or unreadable.
  [[nodiscard]] TorProtocolInfo protocol_info();

  // AUTHENTICATE with a password. Passwords containing CR, LF or NUL go in the hexadecimal form,
  // all others as a quoted string with '\\', '"' and control bytes escaped, so that no byte of the
  // password can end the command early. Throws TorControlError (without the password) when refused.
  void authenticate_password(std::string_view password);

  // AUTHCHALLENGE SAFECOOKIE with a random client nonce, checks Tor's server hash against the
  // cookie, then AUTHENTICATE with the controller hash. The cookie itself never leaves this
  // process. The file is read without blocking: a regular file of exactly 32 bytes, or a
  // TorControlError. Throws TorControlError on any mismatch.
  void authenticate_safecookie(const std::filesystem::path& cookie_file);

  // AUTHENTICATE without a secret (Tor configured with no authentication).
  void authenticate_null();

  // Picks what the password-less path can use from PROTOCOLINFO and returns its name: SAFECOOKIE
  // where offered with a cookie file, else NULL. Plain COOKIE is never used: it sends the named
  // file's bytes to whoever answers on the port, so a port offering only COOKIE gets a
  // TorControlError and no file is read. Throws TorControlError when only a password would do.
  std::string authenticate_without_password(const TorProtocolInfo& info);

  // GETINFO <key>: the value of the reply's "key=value" line (a data block's text for a "250+"
  // line). Throws TorControlError when refused or when the reply holds no value for the key.
  [[nodiscard]] std::string get_info(std::string_view key);

  // SIGNAL <name>. Throws TorControlError when Tor refuses it.
  void signal(std::string_view name);

  // QUIT, waits for Tor's answer and closes. Throws TorControlError when that fails; the
  // connection is closed either way.
  void quit();

 private:
  void send_all(std::string_view bytes);
  // Waits for `events` until `deadline`; false on time-out. Throws when cancelled.
  [[nodiscard]] bool wait_for(short events, std::chrono::steady_clock::time_point deadline) const;
  [[nodiscard]] std::string read_line(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] TorReply read_reply(std::chrono::steady_clock::time_point deadline);
  void close_now() noexcept;

  UniqueFd fd_;  // the control connection; none once closed
  TorControlTimeouts timeouts_;
  std::function<bool()> cancelled_;
  std::string buffer_;  // bytes received but not yet consumed
};

// The AUTHENTICATE argument for `password`: a quoted string, or hexadecimal when the password
// holds CR, LF or NUL. Exposed for tests.
[[nodiscard]] std::string tor_password_argument(std::string_view password);

// The value of KEY=VALUE in a space-separated reply text (quoted values unescaped); nullopt when
// the key is absent or its quoted value is unterminated.
[[nodiscard]] std::optional<std::string> tor_reply_value(std::string_view text, std::string_view key);

// Decodes a control-protocol quoted string's contents (without the quotes): C-style escapes
// (\n, \r, \t, \\, \", \', octal \NNN, \xHH); any other escaped character stands for itself.
[[nodiscard]] std::string tor_unescape(std::string_view quoted_body);

}  // namespace skimrook
