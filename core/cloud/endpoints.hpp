#pragma once
// Where the relay service lives and whom the program trusts to be it.
//
// The HTTPS API base is the program constant program::API_BASE; tests point the
// program at a stand-in with ZELTO_API_BASE. The WebSocket base is the same
// address with the wss scheme; an API base that is not https has none, so a
// plain-text push channel cannot be configured. Certificates are checked
// against the system store, or against the PEM file named by CURL_CA_BUNDLE
// (the variable curl honours too), always with the host name; nothing turns
// that check off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/program/process.hpp"

namespace zelto::cloud {

struct RelayEndpoints {
  std::string api;                // no trailing slash; request paths are appended
  std::optional<std::string> ws;  // wss form of `api`; none unless `api` is https
  std::string status_url;         // the status page that shows the binding code
  std::string status_host;        // its host name, for the binding-code hint
};

// From the program constants, or from `override_base` (trailing slashes
// dropped) when it is given and not empty.
RelayEndpoints relay_endpoints(std::optional<std::string_view> override_base);
// The same with ZELTO_API_BASE from the environment.
RelayEndpoints relay_endpoints_from_env(const program::EnvLookup& env = program::process_env());

struct Trust {
  // A PEM file of trusted certificates; none: the system store.
  std::optional<std::string> ca_file;
};
// CURL_CA_BUNDLE when set and not empty.
Trust trust_from_env(const program::EnvLookup& env = program::process_env());

// The parts of an absolute URL that the clients need.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string path;    // the rest, "" or starting with "/"
  bool host_is_ip = false;
};
// None for a text that is not scheme "://" host [":" port] [path], or with
// user information, a query or a fragment in the base.
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace zelto::cloud
