#pragma once
// Spare chunk-sized buffers of one session. The bytes of a received chunk
// travel from the socket through the file's writer; the writer gives the
// buffer back here and the next record is read into it, so a long transfer
// neither allocates nor clears a buffer per chunk. Any thread.
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/protocol/frame.hpp"

namespace zelto {

class BufferBin {
 public:
  // Buffers smaller than `least` are not worth keeping; at most `keep` are kept.
  BufferBin(std::size_t least, std::size_t keep) : least_(least), keep_(keep) {}

  // A kept buffer (its old bytes still in it) or an empty one.
  proto::Bytes take() {
    std::lock_guard lock(m_);
    if (spare_.empty()) return {};
    proto::Bytes b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // Frees the kept buffers (a session that no longer receives files).
  void clear() {
    std::vector<proto::Bytes> gone;
    std::lock_guard lock(m_);
    gone.swap(spare_);
  }

  void give(proto::Bytes&& b) {
    if (b.capacity() < least_) return;
    std::lock_guard lock(m_);
    if (spare_.size() < keep_) spare_.push_back(std::move(b));
  }

 private:
  const std::size_t least_;
  const std::size_t keep_;
  std::mutex m_;
  std::vector<proto::Bytes> spare_;
};

}  // namespace zelto
