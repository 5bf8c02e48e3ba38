#pragma once
// Who a scripted peer is: a phone or another PC with its device id, name,
// platform and the pre-shared key of its pairing.
#include <filesystem>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/crypto/crypto.hpp"
#include "core/json/reader.hpp"

namespace zelto::test {

struct PeerIdentity {
  std::string id;        // 16 lower-case hex characters
  std::string name;
  std::string platform;  // "android" or "windows"
  std::string psk;       // standard base64 of 32 bytes; empty before a pairing
  std::optional<std::string> app;

  // A new identity with a random id and a random 32-byte psk, as if it had
  // already been paired.
  static PeerIdentity fresh(std::string name = "Test Phone", std::string platform = "android");

  // The record the PC's config.json holds for this peer.
  Peer peer_record(std::optional<std::string> last_addr = {}) const;

  // The decoded psk; zelto::Error when it is not base64 of 32 bytes.
  crypto::Bytes psk_bytes() const;
};

// Where a paired PC was reached, kept beside the identity by the command-line peer.
struct PcContact {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 53317;
};

// The identity file of the command-line peer: {"id","name","platform","psk",
// "app"?,"pc"?:{"id","name","host","port"}}. It holds a secret, so it is
// written atomically with mode 0600.
struct IdentityFile {
  PeerIdentity me;
  std::optional<PcContact> pc;
};

IdentityFile load_identity(const std::filesystem::path& path);
void save_identity(const std::filesystem::path& path, const IdentityFile& file);

}  // namespace zelto::test
