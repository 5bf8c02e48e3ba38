/*
 * Caches in a function-local static whether /usr/bin/python3 exists and imports the cryptography
 * AEAD module within 30 seconds.
 */
#include "tests/support/python_peer.hpp"

#include <filesystem>

#include "tests/support/child_process.hpp"

namespace zelto::test {

bool python_peer_ready() {
  static const bool ready = [] {
    if (!std::filesystem::exists(PYTHON)) return false;
    return run_child({PYTHON, "-c", "import cryptography.hazmat.primitives.ciphers.aead"},
                     std::chrono::milliseconds(30000))
               .exit_code == 0;
  }();
  return ready;
}

}  // namespace zelto::test
