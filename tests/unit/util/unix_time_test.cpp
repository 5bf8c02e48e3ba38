// File dates in Unix milliseconds: the conversion both ways, and that setting
// a date through it lands on the file to the millisecond and leaves the
// access time alone.
#include "core/util/unix_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace zelto;

// modification_time_only builds the pair futimens takes: first the access time, marked UTIME_OMIT
// so it is left alone, then the modification time. For example, 999 ms gives 0 s and 999,000,000
// ns.
TEST(UnixTime, MillisecondsBecomeSecondsAndNanoseconds) {
  struct Case {
    std::uint64_t ms;
    time_t sec;
    long nsec;
  };
  const Case cases[] = {
      {0, 0, 0},
      {999, 0, 999'000'000},
      {1000, 1, 0},
      {1'700'000'000'123, 1'700'000'000, 123'000'000},
      {4'102'444'800'001, 4'102'444'800, 1'000'000},  // after 2038
  };
  for (const auto& c : cases) {
    const auto times = modification_time_only(c.ms);
    EXPECT_EQ(times[0].tv_nsec, UTIME_OMIT) << c.ms;
    EXPECT_EQ(times[1].tv_sec, c.sec) << c.ms;
    EXPECT_EQ(times[1].tv_nsec, c.nsec) << c.ms;
    // unix_millis must turn the split back into the same number of milliseconds.
    EXPECT_EQ(unix_millis(times[1]), c.ms) << "round trip of " << c.ms;
  }
}

TEST(UnixTime, ATimeBefore1970IsZeroAndSubMillisecondsAreDropped) {
  // Any time before the epoch gives 0, even one nanosecond before it.
  EXPECT_EQ(unix_millis(timespec{-1, 999'999'999}), 0u);
  EXPECT_EQ(unix_millis(timespec{-86400, 0}), 0u);
  EXPECT_EQ(unix_millis(timespec{2, 999'999}), 2000u);
  // Nanoseconds are cut, not rounded: 2 s and 1,999,999 ns is 2001 ms.
  EXPECT_EQ(unix_millis(timespec{2, 1'999'999}), 2001u);
}

TEST(UnixTime, SettingADateChangesOnlyTheModificationTime) {
  char name[] = "/tmp/zelto-unix-time-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const timespec atime{1'600'000'000, 5'000'000};
  // Both times are first set to a known value, so any change to the access time would show.
  const timespec both[2] = {atime, atime};
  ASSERT_EQ(::futimens(fd, both), 0);

  const auto times = modification_time_only(1'700'000'000'456);
  ASSERT_EQ(::futimens(fd, times.data()), 0);
  struct stat st{};
  // The times are read through the open descriptor. The file is then closed and unlinked before
  // the checks, which do not end the test when they fail.
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  ::unlink(name);
  EXPECT_EQ(unix_millis(st.st_mtim), 1'700'000'000'456u);
  EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, atime.tv_nsec);
}
