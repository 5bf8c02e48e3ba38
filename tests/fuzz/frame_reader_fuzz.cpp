// The frame readers on arbitrary bytes: plain frame bodies, wire-message
// plaintexts and sealed records. Every failure must be one of the reader's
// errors; a plaintext that decodes must encode back to the same message.
#include <cstdlib>
#include <span>

#include "core/protocol/frame.hpp"

using namespace zelto;
using namespace zelto::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (size >= 4) {
    try {
      check_plain_length(read_be32(data));
      decode_plain_body(in.subspan(4));
    } catch (const Error&) {
    }
  }
  try {
    WireMessage m = decode_message(in);
    WireMessage back = decode_message(encode_message(m));
    if (back.header != m.header || back.payload != m.payload) std::abort();
  } catch (const Error&) {
  }
  // A sealed record under a fixed key: random bytes never authenticate, and a
  // record sealed here always opens.
  static const Bytes key(32, 0x5a);
  SealedDirection rx(key);
  Bytes record(in.begin(), in.end());
  try {
    rx.open_message(record);
    std::abort();
  } catch (const Error&) {
  }
  SealedDirection tx(key), rx2(key);
  Bytes sealed = tx.seal_frame(in);
  rx2.open_record(sealed);
  if (sealed != Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
