#pragma once
// Asking the Tor daemon for a new identity, and for how far it has got with its bootstrap.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tor_control.h"

namespace skimrook {

// What one rotation came to: whether Tor took the signal, and the line that says so. Two values
// rather than a value or a reason, because the message is shown (in the Live Log, on the status
// line) whichever way it went.
struct TorRotation {
  bool ok = false;
  std::string message;
};

// Connects to the control port, authenticates (password when not empty, else cookie/safe-cookie or
// none as PROTOCOLINFO offers), sends SIGNAL NEWNYM and closes on every path. Never throws.
// Returns {true, "Tor NEWNYM signal sent successfully."} or {false, "Tor NEWNYM failed: " + reason}.
// The password never appears in the message.
[[nodiscard]] TorRotation rotate_tor_identity(std::string_view control_host, long long control_port,
                                              std::string_view password = "");

// An open, authenticated control connection: with `password` when it is not empty, otherwise with
// what PROTOCOLINFO offers that needs no password (SAFECOOKIE or NULL). `cancelled` as for
// TorControl. Throws TorControlError; its text never holds the password.
[[nodiscard]] std::unique_ptr<TorControl> open_tor_control(std::string_view control_host, long long control_port,
                                                           std::string_view password,
                                                           std::function<bool()> cancelled = {});

// Tor's bootstrap progress, from GETINFO status/bootstrap-phase.
struct TorBootstrapPhase {
  int progress = 0;     // 0 to 100; 100 means ready
  std::string summary;  // Tor's words for the phase, e.g. "Loading relay descriptors"
};

// Reads a status/bootstrap-phase value such as
// NOTICE BOOTSTRAP PROGRESS=45 TAG=loading_descriptors SUMMARY="Loading relay descriptors".
// nullopt when it holds no whole-number PROGRESS from 0 to 100.
[[nodiscard]] std::optional<TorBootstrapPhase> parse_bootstrap_phase(std::string_view value);

// Whether the Tor behind `control` is set to take SOCKS connections on `port` (GETCONF SocksPort,
// which also answers while Tor's network is off; a SocksPort left unset means Tor's 9050). nullopt
// when Tor does not say or chose the port itself ("auto"). Throws TorControlError on a transport
// failure.
[[nodiscard]] std::optional<bool> tor_socks_port_is(TorControl& control, long port);

}  // namespace skimrook
