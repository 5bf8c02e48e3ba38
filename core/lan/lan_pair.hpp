#pragma once
// Pairing this PC with another PC by the six-digit code both screens show:
// the requesting side of what the other PC's engine answers for a "pair"
// request in code mode.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/json/reader.hpp"

namespace zelto::lan {

// The page sees the code while the other PC's user compares it:
// (endpoint text, six digits).
using CodeShown = std::function<void(const std::string& addr, const std::string& code)>;

// The endpoint text: `addr` as it is when it holds a ":", else with ":53317".
std::string pair_endpoint(const std::string& addr);

// Whether dialling `to` reaches this PC's own engine: its port, and an
// address its listener answers on. A listener bound to one address answers
// there alone (the unspecified address dials loopback 127.0.0.1); one bound to
// every address also on loopback, the unspecified address and each of
// `own_addresses` (the adapters' own).
bool is_own_endpoint(const tcp::endpoint& to, const std::string& bind_address, std::uint16_t own_port,
                     const std::vector<std::string>& own_addresses);

// Runs the whole exchange on one connection and stores the other PC as a peer.
// Returns {"addr","id","name","platform"} of the stored peer. Throws
// zelto::Error "配对失败：<why>" when the exchange fails (nothing stored) and
// "保存设备失败：<why>" when the peer cannot be saved (the peer list stays as
// it was). An empty address, or one that reaches this PC's own engine, is
// refused before anything is sent. The connection and the key answer must come within
// Timings::lan_pair_connect, the decision within Timings::lan_pair_decision.
// The key pair and nonce come from EngineOptions::pairing_ephemeral when set.
net::awaitable<json::Value> lan_pair(std::shared_ptr<Engine> engine, std::string addr, CodeShown on_code);

}  // namespace zelto::lan
