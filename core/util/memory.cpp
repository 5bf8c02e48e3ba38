/*
 * Manages one anonymous private mapping sized once at construction. Append copies bytes into it up
 * to that capacity, a move hands the mapping over and empties the source, and destruction unmaps
 * it. A separate call asks glibc to trim its heap.
 */
#include "core/util/memory.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelto {

MappedBuffer::MappedBuffer(std::size_t capacity) : capacity_(capacity) {
  // A zero capacity maps nothing and data_ stays null. Append then succeeds only for an empty
  // span, which copies nothing.
  if (capacity == 0) return;
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
}

MappedBuffer::~MappedBuffer() { release(); }

MappedBuffer::MappedBuffer(MappedBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void MappedBuffer::release() {
  if (data_) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool MappedBuffer::append(std::span<const std::uint8_t> bytes) {
  // Comparing against the room left, rather than size_ plus the length, cannot overflow, because
  // size_ never exceeds capacity_.
  if (bytes.size() > capacity_ - size_) return false;
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

std::vector<std::uint8_t> MappedBuffer::to_vector() const {
  if (size_ == 0) return {};
  return std::vector<std::uint8_t>(data_, data_ + size_);
}

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zelto
