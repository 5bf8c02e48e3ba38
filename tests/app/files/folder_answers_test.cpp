// Asking the known folders whether they are folders: an answer comes only
// once the job that found it no longer counts against its place, so a
// place asked again at once is asked again, never found full by that job.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/files/pcfs_host.hpp"
#include "core/files/disk.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::app {
namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 10s;

TEST(FolderAnswers, NoAnswerWhileItsJobStillCountsAgainstThePlace) {
  test::TempDir dir;
  files::Disk disk;
  auto hold = std::make_shared<test::Gate>();
  rt::OutsideWork::Options o;
  o.per_place = 1;
  o.waiting_per_place = 0;
  o.stage = [hold](rt::OutsideWork::JobStage s) {
    if (s == rt::OutsideWork::JobStage::returned) hold->wait();
  };
  rt::OutsideWork work(o);
  const std::string native = dir.path().string();
  const std::string place = disk.place_of(native).key;

  // Held after the folder answered, before the pool counts the job ended:
  // the asker gives up unanswered, and the place is still taken.
  std::vector<FolderAnswer> held = ask_folders(&work, disk, {native}, 50ms);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].answered);
  EXPECT_EQ(work.load(place), 1u);

  // Let go, the answer right after it finds the place free again.
  hold->open();
  test::wait_until([&] { return work.load(place) == 0; }, kHang);
  std::vector<FolderAnswer> again;
  for (int i = 0; i < 20; ++i) {
    again = ask_folders(&work, disk, {native}, kHang);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].answered) << "ask " << i;
    EXPECT_TRUE(again[0].folder);
  }
  EXPECT_TRUE(work.wait_idle(kHang));
}

}  // namespace
}  // namespace zelto::app
