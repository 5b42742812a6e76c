#include "tor_stage.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "proxy_address.h"
#include "tor_utils.h"
#include "utf8.h"

namespace skimrook {

namespace {

// Tor's phase for the status line: "45% (loading relay descriptors)".
std::string phase_text(const TorBootstrapPhase& phase) {
  std::string summary = phase.summary;
  // Tor capitalises its summaries as sentences; inside the status line they read as a clause.
  if (summary.size() >= 2 && std::isupper(static_cast<unsigned char>(summary[0])) &&
      std::islower(static_cast<unsigned char>(summary[1]))) {
    summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
  }
  std::string text = std::to_string(phase.progress) + "%";
  if (!summary.empty()) text += " (" + summary + ")";
  return text;
}

// A duration in seconds the shortest way: "120 s", "2.5 s".
std::string seconds_text(long long ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace

void wait_for_tor(RunContext& ctx, const RunSetup& setup) {
  if (!setup.proxy_server || setup.proxy_server->empty()) return;
  const TorControlFields control = ctx.live.tor_control();
  const std::string host = trim(control.host);
  // The rotation before each page reports a bad Control Port; nothing to ask here.
  if (!control.port.ok()) return;
  const long long port = control.port.value();
  const std::string& password = control.password;
  const auto stopped = [&ctx] { return ctx.stop_flag.is_set(); };
  const auto limit = std::chrono::milliseconds(std::max(0LL, setup.timeout_ms) * 4);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto say = [&ctx](const std::string& text) {
    ctx.status(text);
    ctx.log(text);
  };

  bool waited = false;
  try {
    const auto control = open_tor_control(host, port, password, stopped);
    const auto proxy = parse_proxy_address(*setup.proxy_server);
    // A Tor that does not serve the run's proxy port is not the one the traffic waits for. When
    // Tor does not say, it may still be ours: wait on it.
    if (proxy && tor_socks_port_is(*control, proxy->port) == false) return;
    std::string shown;
    for (;;) {
      const std::string value = control->get_info("status/bootstrap-phase");
      const auto phase = parse_bootstrap_phase(value);
      if (!phase) throw TorControlError("unreadable bootstrap phase: " + value);
      if (phase->progress >= 100) {
        if (waited) say("Tor is ready.");
        return;
      }
      const std::string text = "Waiting for Tor: " + phase_text(*phase);
      if (text != shown) say(text);
      shown = text;
      waited = true;
      if (std::chrono::steady_clock::now() >= deadline) {
        say("Tor is still not ready after " + seconds_text(limit.count()) + "; going on.");
        return;
      }
      // Ask again in a quarter of a second; Stop is looked at far more often.
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
      while (std::chrono::steady_clock::now() < next) {
        if (stopped()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } catch (const TorControlError& e) {
    if (waited && !stopped()) ctx.log(std::string("Stopped waiting for Tor: ") + e.what());
  }
}

bool rotate_if_asked(RunContext& ctx, std::optional<bool>* answered) {
  if (!ctx.live.rotate_before_each_page()) return false;
  if (!ctx.live.tor_enabled()) return false;
  const TorControlFields control = ctx.live.tor_control();
  const std::string host = trim(control.host);
  const long long port = control.port.value();
  TorRotation rotation = rotate_tor_identity(host, port, control.password);
  // A failed rotation is logged and the page is captured all the same.
  if (answered != nullptr) *answered = rotation.ok;
  ctx.log(std::move(rotation.message));
  return true;
}

std::string run_stream_tag() {
  std::random_device random;
  char buf[40];
  std::snprintf(buf, sizeof buf, "skimrook-%08x%08x", random(), random());
  return buf;
}

void isolate_crawl(RunContext& ctx, const RunSetup& setup, HttpClient& client, const std::string& stream_tag) {
  if (setup.proxy_server && ctx.live.rotate_before_each_page() && ctx.live.tor_enabled()) {
    client.isolate_proxy_streams(stream_tag + "-crawl");
  }
}

std::optional<std::string> isolate_page(const RunSetup& setup, HttpClient& client, const std::string& stream_tag,
                                        long long idx, bool isolated) {
  const std::string page_tag = stream_tag + "-page-" + std::to_string(idx);
  std::optional<std::string> page_proxy = setup.proxy_server;
  if (isolated && page_proxy) page_proxy = with_socks_credentials(*page_proxy, page_tag, "skimrook");
  client.isolate_proxy_streams(isolated ? page_tag + "-files" : std::string());
  return page_proxy;
}

}  // namespace skimrook
