#pragma once
// Memory that goes back to the system when it is no longer needed.
//
// MappedBuffer holds large, short-lived bytes (a clip image being received) in
// a private mapping of its own: the pages are taken as bytes arrive and given
// back to the system when the buffer goes, whatever the allocator does with
// freed blocks. return_free_memory asks the allocator to hand back what it
// keeps after large frees.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelto {

class MappedBuffer {
 public:
  MappedBuffer() = default;
  // Reserves `capacity` bytes of address space; no page is used before it is
  // written. Throws std::bad_alloc when the mapping cannot be made.
  explicit MappedBuffer(std::size_t capacity);
  ~MappedBuffer();
  MappedBuffer(MappedBuffer&& o) noexcept;
  MappedBuffer& operator=(MappedBuffer&& o) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Appends the bytes; false, with nothing appended, when they do not fit.
  bool append(std::span<const std::uint8_t> bytes);
  // A copy of the bytes held.
  std::vector<std::uint8_t> to_vector() const;

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Hands the free memory the allocator keeps back to the system (glibc's
// malloc_trim); nothing elsewhere. Costs a walk of the heap: call it after
// large frees, not per message.
void return_free_memory();

}  // namespace zelto
