#include "tor_utils.h"

#include <charconv>
#include <exception>

namespace skimrook {

std::unique_ptr<TorControl> open_tor_control(std::string_view control_host, long long control_port,
                                             std::string_view password, std::function<bool()> cancelled) {
  auto control = std::make_unique<TorControl>(control_host, control_port, TorControlTimeouts{}, std::move(cancelled));
  if (password.empty()) {
    (void)control->authenticate_without_password(control->protocol_info());
  } else {
    control->authenticate_password(password);
  }
  return control;
}

TorRotation rotate_tor_identity(std::string_view control_host, long long control_port, std::string_view password) {
  static constexpr std::string_view kFailed = "Tor NEWNYM failed: ";
  try {
    const auto control = open_tor_control(control_host, control_port, password);
    control->signal("NEWNYM");
    control->quit();
    return {true, "Tor NEWNYM signal sent successfully."};
  } catch (const std::exception& e) {
    // TorControl's texts never hold the password: commands carrying it are named, not quoted.
    return {false, std::string(kFailed) + e.what()};
  } catch (...) {
    return {false, std::string(kFailed) + "unknown error"};
  }
}

std::optional<TorBootstrapPhase> parse_bootstrap_phase(std::string_view value) {
  const auto progress = tor_reply_value(value, "PROGRESS");
  if (!progress) return std::nullopt;
  int number = -1;
  const char* end = progress->data() + progress->size();
  const auto [ptr, ec] = std::from_chars(progress->data(), end, number);
  if (ec != std::errc() || ptr != end || number < 0 || number > 100) return std::nullopt;
  return TorBootstrapPhase{number, tor_reply_value(value, "SUMMARY").value_or("")};
}

std::optional<bool> tor_socks_port_is(TorControl& control, long port) {
  static constexpr long kTorDefaultSocksPort = 9050;
  const TorReply reply = control.command("GETCONF SocksPort");
  if (!reply.ok()) return std::nullopt;
  bool unknown = false;
  for (const auto& line : reply.lines) {
    if (line.text == "SocksPort") return port == kTorDefaultSocksPort;
    if (!line.text.starts_with("SocksPort=")) continue;
    // "127.0.0.1:9050 IsolateDestAddr", "9050", "unix:/run/tor/socks", "auto" or "0".
    std::string_view value = std::string_view(line.text).substr(10);
    value = value.substr(0, value.find(' '));
    if (value.size() >= 2 && value.front() == '"') continue;  // a quoted unix socket path
    if (value.starts_with("unix:")) continue;
    const auto colon = value.rfind(':');
    const std::string_view number = colon == std::string_view::npos ? value : value.substr(colon + 1);
    if (number == "auto") {
      unknown = true;
      continue;
    }
    long found = -1;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), found);
    if (ec == std::errc() && ptr == number.data() + number.size() && found == port) return true;
  }
  if (unknown) return std::nullopt;
  return false;
}

}  // namespace skimrook
