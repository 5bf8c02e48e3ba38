/*
 * Builds, loads and saves the identity a scripted peer runs under. `fresh` makes a random id and a
 * random 32-byte psk stored as base64, `psk_bytes` turns that text back into the 32 bytes, and
 * `peer_record` copies the fields into the config's `Peer` record. `load_identity` requires id,
 * name and platform as strings, accepts a missing psk, app and pc block, and wraps every failure
 * with the file's path. `save_identity` writes the same keys back, so a loaded file saves in the
 * same shape.
 */
#include "tests/support/peer/peer_identity.hpp"

#include <fstream>
#include <sstream>

#include "core/json/atomic_file.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"

namespace zelto::test {

namespace {

// A missing or null member gives an empty string unless `required`, in which case it throws; a
// member that is present but not a string throws either way. So `"psk": null` loads as an empty
// psk.
std::string string_field(const json::Value& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw Error(std::string("missing field ") + key);
    return {};
  }
  if (!it->is_string()) throw Error(std::string("field ") + key + " is not a string");
  return it->get<std::string>();
}

}  // namespace

PeerIdentity PeerIdentity::fresh(std::string name, std::string platform) {
  PeerIdentity p;
  p.id = crypto::random_hex_id();
  p.name = std::move(name);
  p.platform = std::move(platform);
  // 32 random bytes encode to 44 base64 characters; `psk_bytes` checks the same length on the way
  // back.
  p.psk = crypto::base64_encode(crypto::random_bytes(32));
  return p;
}

Peer PeerIdentity::peer_record(std::optional<std::string> last_addr) const {
  Peer p;
  p.id = id;
  p.name = name;
  p.platform = platform;
  p.psk = psk;
  p.last_addr = std::move(last_addr);
  p.app = app;
  return p;
}

crypto::Bytes PeerIdentity::psk_bytes() const {
  crypto::Bytes b;
  try {
    b = crypto::base64_decode(psk);
  } catch (const std::exception& e) {
    // The decoder's own error is kept as the cause, so the message says both what failed and why.
    throw Error("psk is not base64", e);
  }
  // The length is checked after decoding, so well-formed base64 of, say, 24 bytes is still
  // rejected.
  if (b.size() != 32) throw Error("psk is not 32 bytes");
  return b;
}

IdentityFile load_identity(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read identity file " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  json::Value v;
  try {
    v = json::parse(text.str());
  } catch (const std::exception& e) {
    throw Error("identity file " + path.string(), e);
  }
  if (!v.is_object()) throw Error("identity file " + path.string() + " is not a JSON object");
  IdentityFile f;
  try {
    f.me.id = string_field(v, "id", true);
    f.me.name = string_field(v, "name", true);
    f.me.platform = string_field(v, "platform", true);
    f.me.psk = string_field(v, "psk", false);
    // An "app" that is present but not a string is ignored rather than reported.
    if (auto it = v.find("app"); it != v.end() && it->is_string()) f.me.app = it->get<std::string>();
    if (auto it = v.find("pc"); it != v.end() && it->is_object()) {
      PcContact pc;
      // Every pc field is optional here; missing ones stay empty strings.
      pc.id = string_field(*it, "id", false);
      pc.name = string_field(*it, "name", false);
      pc.host = string_field(*it, "host", false);
      auto port = it->find("port");
      if (port != it->end()) {
        // The port must be an unsigned JSON number no larger than 65535; a string or a negative
        // value throws. With no "port" key the PcContact default is kept.
        if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
          throw Error("field port is not a port number");
        pc.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
      }
      f.pc = pc;
    }
  } catch (const std::exception& e) {
    // Field errors from the pc block and the top level alike are rewrapped with the file's path.
    throw Error("identity file " + path.string(), e);
  }
  return f;
}

void save_identity(const std::filesystem::path& path, const IdentityFile& f) {
  json::Ordered v;
  v["id"] = f.me.id;
  v["name"] = f.me.name;
  v["platform"] = f.me.platform;
  // The psk is always written, even when empty before a pairing.
  v["psk"] = f.me.psk;
  if (f.me.app) v["app"] = *f.me.app;
  if (f.pc) {
    json::Ordered pc;
    pc["id"] = f.pc->id;
    pc["name"] = f.pc->name;
    pc["host"] = f.pc->host;
    pc["port"] = f.pc->port;
    v["pc"] = pc;
  }
  json::write_file_atomic(path, json::to_pretty(v), 0600);
}

}  // namespace zelto::test
