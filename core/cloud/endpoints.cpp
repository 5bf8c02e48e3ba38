/*
 * Works out where the relay lives and parses URLs for the clients. relay_endpoints takes the
 * program constant or a non-empty override and strips trailing slashes. It derives the wss form
 * only from an https base and picks the status page: the override's "/status" or the program's
 * page, plus its host for hints. parse_url accepts a narrow absolute-URL shape, fills default
 * ports for http, https, ws and wss, and marks IP literals. The environment readers treat an empty
 * variable as unset.
 */
#include "core/cloud/endpoints.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/program/product.hpp"
#include "core/util/text.hpp"

namespace zelto::cloud {

namespace {

std::optional<std::string> env_text(const program::EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  // An empty value counts as unset, so an empty ZELTO_API_BASE keeps the built-in base.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // The length check comes first, so at most five digits are summed and cannot overflow unsigned.
  // "65536" then fails the range check, and "0" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  std::size_t sep = url.find("://");
  // A separator at position 0 means an empty scheme.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts out;
  out.scheme = text::ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // With no slash, substr takes the whole rest as the authority and the path stays empty.
  // Otherwise the path keeps its leading slash.
  out.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  // An "@" anywhere in the authority is treated as user information and refused.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (out.path.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::string_view port_text;
  // Example: "[::1]:8443" gives host "::1" and port 8443. "[::1]x" and "[::1]:" are refused.
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // The first colon splits host from port, so "a:b:c" yields port text "b:c", which parse_port
    // refuses.
    std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;
  for (unsigned char c : out.host) {
    // Spaces and control bytes anywhere in the host are refused.
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (!port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  } else if (out.scheme == "https" || out.scheme == "wss") {
    out.port = 443;
  } else if (out.scheme == "http" || out.scheme == "ws") {
    out.port = 80;
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(out.host, ec);
  // The error_code overload does not throw; a host name simply fails to parse as an address.
  out.host_is_ip = !ec;
  return out;
}

RelayEndpoints relay_endpoints(std::optional<std::string_view> override_base) {
  RelayEndpoints out;
  bool overridden = override_base && !override_base->empty();
  out.api = without_trailing_slashes(overridden ? *override_base : program::API_BASE);
  std::optional<UrlParts> parts = parse_url(out.api);
  if (parts && parts->scheme == "https") out.ws = "wss" + out.api.substr(parts->scheme.size());
  // The status page belongs to the service that the API base names.
  out.status_url = overridden ? out.api + "/status" : std::string(program::STATUS_PAGE_URL);
  std::optional<UrlParts> status = parse_url(out.status_url);
  // An unparsable status URL gives the whole text as the hint.
  out.status_host = status ? status->host : out.status_url;
  return out;
}

RelayEndpoints relay_endpoints_from_env(const program::EnvLookup& env) {
  std::optional<std::string> base = env_text(env, "ZELTO_API_BASE");
  return relay_endpoints(base ? std::optional<std::string_view>(*base) : std::nullopt);
}

Trust trust_from_env(const program::EnvLookup& env) { return Trust{env_text(env, "CURL_CA_BUNDLE")}; }

}  // namespace zelto::cloud
