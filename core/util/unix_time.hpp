#pragma once
// File dates as the protocol carries them: Unix milliseconds.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>

namespace zelto {

// `t` in Unix milliseconds; 0 for a time before 1970, which the protocol cannot carry.
std::uint64_t unix_millis(const struct timespec& t);

// The pair futimens and utimensat take to set the modification time to `ms`
// and leave the access time as it is.
std::array<struct timespec, 2> modification_time_only(std::uint64_t ms);

}  // namespace zelto
