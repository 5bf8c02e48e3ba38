// The address watch against the kernel: in a network namespace of its own
// (root only, else skipped), addresses put on and taken off its loopback
// adapter are told, and ending the watch does not wait for a burst to settle.
#include "core/net/address_watch.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/net/interfaces.hpp"

namespace zelto::lan {
namespace {

using namespace std::chrono_literals;

struct Told {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;

  void tell() {
    std::lock_guard lock(m);
    ++count;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(m);
    return count;
  }
};

bool listed(const std::string& addr) {
  auto list = system_interfaces();
  return list && std::any_of(list->begin(), list->end(), [&](const IfAddr& e) { return e.addr == addr; });
}

// Runs `body` on a thread in a network namespace of its own: sockets it makes
// and programs it starts see only that namespace. The reason when it cannot.
std::optional<std::string> in_own_namespace(const std::function<void()>& body) {
  std::optional<std::string> why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = "no network namespace of our own (needs root)";
      return;
    }
    if (std::system("command -v ip >/dev/null") != 0) {
      why = "no ip command";
      return;
    }
    body();
  });
  t.join();
  return why;
}

TEST(AddressWatch, TellsAddressesComingAndGoing) {
  bool ran = false;
  auto why = in_own_namespace([&] {
    ran = true;
    Told told;
    AddressWatch watch([&] { told.tell(); }, 200ms);
    ASSERT_TRUE(watch.watching()) << watch.error().value_or("");
    EXPECT_FALSE(listed("10.9.8.7"));

    ASSERT_EQ(std::system("ip addr add 10.9.8.7/24 dev lo"), 0);
    ASSERT_TRUE(told.wait_for(1));
    EXPECT_TRUE(listed("10.9.8.7"));  // the list read when told holds the address

    // An address taken off is told too, with the list then without it.
    const int before = told.now();
    ASSERT_EQ(std::system("ip addr del 10.9.8.7/24 dev lo"), 0);
    ASSERT_TRUE(told.wait_for(before + 1));
    EXPECT_FALSE(listed("10.9.8.7"));
  });
  if (why) GTEST_SKIP() << *why;
  EXPECT_TRUE(ran);
}

TEST(AddressWatch, EndsAtOnceWithinASettleWaitAndTellsNothingMore) {
  auto why = in_own_namespace([&] {
    Told told;
    {
      AddressWatch watch([&] { told.tell(); }, std::chrono::hours(1));
      ASSERT_TRUE(watch.watching()) << watch.error().value_or("");
      ASSERT_EQ(std::system("ip addr add 10.9.8.7/24 dev lo"), 0);
      // The burst waits for an hour of quiet; the destructor does not.
    }
    EXPECT_EQ(told.now(), 0);
  });
  if (why) GTEST_SKIP() << *why;
}

}  // namespace
}  // namespace zelto::lan
