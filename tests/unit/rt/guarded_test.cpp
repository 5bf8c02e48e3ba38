/*
 * Tests Guarded. with() runs a function on the held value under the guard and returns its result.
 * copy() gives a snapshot that is detached from the value. Increments from 8 threads add up to
 * 40000. An exception thrown inside with() propagates while the guard stays usable and the value
 * keeps the change.
 */
#include "core/rt/guarded.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using zelto::rt::Guarded;

TEST(Guarded, WithReturnsTheResultAndKeepsChanges) {
  Guarded<std::map<std::string, int>> table;
  EXPECT_EQ(table.with([](auto& m) { return m.emplace("a", 1).second; }), true);
  EXPECT_EQ(table.with([](auto& m) { return m.emplace("a", 2).second; }), false);
  table.with([](auto& m) { m["b"] = 3; });
  auto snapshot = table.copy();
  EXPECT_EQ(snapshot, (std::map<std::string, int>{{"a", 1}, {"b", 3}}));
  // The copy is independent of the guarded value.
  snapshot.clear();
  EXPECT_EQ(table.with([](auto& m) { return m.size(); }), 2u);
}

TEST(Guarded, UpdatesFromManyThreadsAreNotLost) {
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) counter.with([](long& n) { ++n; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.copy(), 8 * 5000);
}

TEST(Guarded, ThrowingFunctionReleasesTheLock) {
  Guarded<int> value(1);
  EXPECT_THROW(value.with([](int& v) {
    v = 2;
    throw std::runtime_error("fails half-way");
  }),
               std::runtime_error);
  // Not deadlocked, and the value is as the function left it.
  std::thread other([&] { value.with([](int& v) { v += 10; }); });
  other.join();
  EXPECT_EQ(value.copy(), 12);
}
