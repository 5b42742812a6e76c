#pragma once
// Asking the Tor daemon for a new identity.

#include <string>
#include <string_view>
#include <utility>

namespace skimrook {

// Connects to the control port, authenticates (password when not empty, else cookie/safe-cookie or
// none as PROTOCOLINFO offers), sends SIGNAL NEWNYM and closes on every path. Never throws.
// Returns (true, "Tor NEWNYM signal sent successfully.") or (false, "Tor NEWNYM failed: " + reason).
// The password never appears in the message.
[[nodiscard]] std::pair<bool, std::string> rotate_tor_identity(std::string_view control_host, long long control_port,
                                                               std::string_view password = "");

}  // namespace skimrook
