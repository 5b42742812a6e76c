#include "tor_utils.h"

#include <exception>

#include "tor_control.h"

namespace skimrook {

std::pair<bool, std::string> rotate_tor_identity(std::string_view control_host, long long control_port,
                                                 std::string_view password) {
  static constexpr std::string_view kFailed = "Tor NEWNYM failed: ";
  try {
    TorControl control(control_host, control_port);
    if (password.empty()) {
      control.authenticate_without_password(control.protocol_info());
    } else {
      control.authenticate_password(password);
    }
    control.signal("NEWNYM");
    control.quit();
    return {true, "Tor NEWNYM signal sent successfully."};
  } catch (const std::exception& e) {
    // TorControl's texts never hold the password: commands carrying it are named, not quoted.
    return {false, std::string(kFailed) + e.what()};
  } catch (...) {
    return {false, std::string(kFailed) + "unknown error"};
  }
}

}  // namespace skimrook
