/*
 * Hands the window's boxes and Tor control fields to a running run. Setters and getters share one
 * mutex, held just long enough to assign or copy, so a reader gets a whole value but two calls in
 * a row may straddle a change. The download extensions are read from the shared configuration on
 * each call instead.
 */
#include "live_settings.h"

#include <utility>

#include "download_scrape.h"

namespace skimrook {

void LiveSettings::set_tor_enabled(bool on) {
  std::lock_guard lock(mutex_);
  tor_enabled_ = on;
}

void LiveSettings::set_rotate_before_each_page(bool on) {
  std::lock_guard lock(mutex_);
  rotate_before_each_page_ = on;
}

void LiveSettings::set_download_files(bool on) {
  std::lock_guard lock(mutex_);
  download_files_ = on;
}

void LiveSettings::set_same_domain_only(bool on) {
  std::lock_guard lock(mutex_);
  same_domain_only_ = on;
}

void LiveSettings::set_control_host(std::string host) {
  std::lock_guard lock(mutex_);
  control_.host = std::move(host);
}

void LiveSettings::set_control_port(Setting<long long> port) {
  std::lock_guard lock(mutex_);
  control_.port = std::move(port);
}

void LiveSettings::set_control_password(std::string password) {
  std::lock_guard lock(mutex_);
  control_.password = std::move(password);
}

bool LiveSettings::tor_enabled() const {
  std::lock_guard lock(mutex_);
  return tor_enabled_;
}

bool LiveSettings::rotate_before_each_page() const {
  std::lock_guard lock(mutex_);
  return rotate_before_each_page_;
}

bool LiveSettings::download_files() const {
  std::lock_guard lock(mutex_);
  return download_files_;
}

bool LiveSettings::same_domain_only() const {
  std::lock_guard lock(mutex_);
  return same_domain_only_;
}

// Each control field has its own setter, so a copy taken between two of them can pair a new host
// with the old port.
TorControlFields LiveSettings::tor_control() const {
  std::lock_guard lock(mutex_);
  return control_;
}

std::vector<std::string> LiveSettings::allowed_extensions() const {
  return cfg_->with([](const Json& cfg) { return allowed_extensions_of(cfg); });
}

}  // namespace skimrook
