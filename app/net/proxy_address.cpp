#include "proxy_address.h"

#include <algorithm>

#include "ascii.h"

namespace skimrook {

namespace {

// "%XX" escapes decoded; nullopt when an escape is cut short or not hexadecimal.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit_value(text[i + 1]);
    const int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<SocksProxyAddress> parse_proxy_address(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  SocksProxyAddress out;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = info.find(':');
    auto user = percent_decode(info.substr(0, colon));
    auto password =
        colon == std::string_view::npos ? std::optional<std::string>("") : percent_decode(info.substr(colon + 1));
    if (!user || !password) return std::nullopt;
    out.username = std::move(*user);
    out.password = std::move(*password);
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) {
      return std::nullopt;
    }
    out.port = std::stoi(std::string(port_text));
    if (out.port < 1 || out.port > 65535) return std::nullopt;
  }
  return out;
}

std::optional<SocksProxyAddress> parse_socks_proxy(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  return parse_proxy_address(url);
}

std::string with_socks_credentials(std::string_view url, std::string_view username, std::string_view password) {
  const auto parsed = parse_socks_proxy(url);
  if (!parsed || parsed->username) return std::string(url);
  const auto sep = url.find("://") + 3;
  return std::string(url.substr(0, sep)) + std::string(username) + ":" + std::string(password) + "@" +
         std::string(url.substr(sep));
}

}  // namespace skimrook
