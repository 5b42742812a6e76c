#pragma once
// The settings that a run reads again while it runs, each at the moment it needs it, so that a
// change during the run counts from then on.

#include <mutex>
#include <string>
#include <vector>

#include "run_state.h"
#include "setting.h"

namespace skimrook {

// The Tor control fields as they stand: the host as typed (the run trims it), the port read the
// way Tcl reads it, the password as typed.
struct TorControlFields {
  std::string host = "127.0.0.1";
  Setting<long long> port = 9051;
  std::string password;
};

// The window's boxes and Tor control fields that a run reads again while it runs, and the
// configuration's download extensions. The window sets the fields on every change (on its own
// thread); the run reads them on its worker and capture threads. Any thread; each call is one
// consistent read. The defaults are the window's at first start.
//
// When the run reads them: the four boxes once at its start (for its record and its proxy); the
// rotation and Tor boxes before each page and whenever a capture might start; the Tor control
// fields when waiting for Tor and at each rotation; the downloads box after each page; the same
// domain box once for each page whose links are looked at; the extensions for each link.
class LiveSettings {
 public:
  // `cfg` is the configuration a Save Config writes into; it must outlive this object.
  explicit LiveSettings(GuardedConfig& cfg) : cfg_(&cfg) {}
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  void set_tor_enabled(bool on);
  void set_rotate_before_each_page(bool on);
  void set_download_files(bool on);
  void set_same_domain_only(bool on);
  void set_control_host(std::string host);
  void set_control_port(Setting<long long> port);
  void set_control_password(std::string password);

  // "Use Tor SOCKS Proxy".
  [[nodiscard]] bool tor_enabled() const;
  // "Rotate Tor identity before each page".
  [[nodiscard]] bool rotate_before_each_page() const;
  // "Download scrapeable files".
  [[nodiscard]] bool download_files() const;
  // "Same domain only".
  [[nodiscard]] bool same_domain_only() const;
  [[nodiscard]] TorControlFields tor_control() const;
  // downloads.allowed_extensions of the configuration as it is now; throws std::runtime_error as
  // allowed_extensions_of does when it holds no list of texts.
  [[nodiscard]] std::vector<std::string> allowed_extensions() const;

 private:
  GuardedConfig* cfg_;
  mutable std::mutex mutex_;
  bool tor_enabled_ = true;
  bool rotate_before_each_page_ = false;
  bool download_files_ = false;
  bool same_domain_only_ = true;
  TorControlFields control_;
};

}  // namespace skimrook
