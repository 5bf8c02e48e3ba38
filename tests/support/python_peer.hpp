#pragma once
// The independent Python peer (tests/interop/peer.py) run by Debian's python3
// with python3-cryptography.
namespace zelto::test {

inline constexpr const char* PYTHON = "/usr/bin/python3";
inline constexpr const char* PEER_SCRIPT = ZELTO_SOURCE_DIR "/tests/interop/peer.py";

// Whether the interpreter and its cryptography module are installed; tests
// that need the peer skip without them. Checked once per process.
bool python_peer_ready();

}  // namespace zelto::test
