// The phone's open-link requests: which hosts are refused, in every spelling
// a browser reads as this machine or its link; one opener at a time and one
// link per second per device, with the drops counted in few lines; the opener
// started by argument vector.
#include "app/desktop/link_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/config/config.hpp"
#include "core/util/text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace std::chrono_literals;
using app::LinkGate;
using app::link_host_refusal;

TEST(LinkHost, RefusedAndAllowedHosts) {
  const std::string loopback = "a loopback host", link_local = "a link-local host", unspecified = "an unspecified host",
                    unreadable = "a host that cannot be read",
                    folded = "a host in characters that browsers fold to plain letters and digits";
  struct Case {
    std::string url;
    std::optional<std::string> refusal;
  } cases[] = {
      // Loopback, as written and as browsers also read it.
      {"http://127.0.0.1:8080/admin", loopback},
      {"https://127.255.255.254/", loopback},
      {"http://localhost/", loopback},
      {"http://LOCALHOST.:631/printers", loopback},
      {"http://api.localhost/", loopback},
      {"http://localhost.localdomain/", loopback},
      {"http://ip6-localhost/", loopback},
      {"http://[::1]:3000/", loopback},
      {"http://[0:0:0:0:0:0:0:1]/", loopback},
      {"http://[::ffff:127.0.0.1]/", loopback},
      {"http://[::FFFF:7f00:1]/", loopback},
      {"http://2130706433/", loopback},
      {"http://0x7f000001/", loopback},
      {"http://0x7F.1/", loopback},
      {"http://017700000001/", loopback},
      {"http://0177.0.0.1/", loopback},
      {"http://127.1/", loopback},
      {"http://127.0.0.1./", loopback},
      {"http://%31%32%37.0.0.1/", loopback},
      {"http://%6c%6F%63%61%6c%68%6f%73%74/", loopback},
      {"http://１２７.０.０.１/", loopback},   // full-width digits and dots
      {"http://127。0。0。1/", loopback},     // ideographic full stops
      {"http://ｌｏｃａｌｈｏｓｔ/", loopback},  // full-width letters
      {"http://local\xC2\xADhost/", loopback},  // a soft hyphen, which browsers drop
      {"http://user:secret@127.0.0.1/", loopback},
      {"http://example.com@127.0.0.1/", loopback},
      {"http:///127.0.0.1/", loopback},
      {"http://\\127.0.0.1/", loopback},
      {"http://127.0.0.1\\@example.com/", loopback},
      {"http://12\t7.0.0\n.1/", loopback},
      {"http://" + zelto::host_name().value_or("") + ":8080/", loopback},
      // Link-local.
      {"http://169.254.169.254/latest/meta-data/", link_local},
      {"http://[fe80::1]/", link_local},
      {"http://[fe80::1%25eth0]/", link_local},
      {"http://[febf::1]/", link_local},
      {"http://[::ffff:169.254.1.1]/", link_local},
      // Unspecified.
      {"http://0.0.0.0:8000/", unspecified},
      {"http://0/", unspecified},
      {"http://[::]/", unspecified},
      {"http://0.1.2.3/", unspecified},
      // What cannot be read as a browser would, refused rather than guessed.
      {"http://𝟏𝟐𝟕.0.0.1/", folded},   // mathematical digits
      {"http://ⓛⓞⓒⓐⓛⓗⓞⓢⓣ/", folded},  // circled letters
      {"http://[::1/", unreadable},
      {"http://999.1.1.1/", unreadable},
      {"https://1.2.3.4.5/", unreadable},
      {"https://www.0x10/", unreadable},
      {"http://%ff%fe/", unreadable},
      // Allowed.
      {"https://example.com/path?next=http://127.0.0.1/", std::nullopt},
      {"https://example.com/#@127.0.0.1", std::nullopt},
      {"http://192.168.1.10:8080/", std::nullopt},
      {"https://8.8.8.8/", std::nullopt},
      {"https://[2001:db8::1]/", std::nullopt},
      {"https://中文.example/", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://127.0.0.1.example.com/", std::nullopt},
      {"https://localhost.example.com/", std::nullopt},
      {"https://x.org@example.com:443/", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(link_host_refusal(c.url), c.refusal) << c.url;
}

namespace {

// A gate on a fake clock whose opener records the links and ends only when
// told; later lines run when the test says.
struct GateRig {
  std::shared_ptr<rt::FakeSteadyClock> clock = std::make_shared<rt::FakeSteadyClock>();
  std::mutex mutex;
  std::vector<std::string> opened, log;
  std::vector<std::function<void()>> ends, later;
  bool start_fails = false;
  std::shared_ptr<LinkGate> gate;

  GateRig() {
    LinkGate::Options o;
    o.clock = clock;
    o.start = [this](const std::string& url, std::function<void()> ended) {
      std::lock_guard lock(mutex);
      if (start_fails) return false;
      opened.push_back(url);
      ends.push_back(std::move(ended));
      return true;
    };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.emplace_back(line);
    };
    o.later = [this](std::chrono::steady_clock::duration delay, std::function<void()> fn) {
      EXPECT_GT(delay, 0s);
      EXPECT_LE(delay, 10s);
      std::lock_guard lock(mutex);
      later.push_back(std::move(fn));
    };
    gate = LinkGate::make(std::move(o));
  }
  void end_opener(std::size_t i) { ends.at(i)(); }
  void run_later() {
    auto fns = std::exchange(later, {});
    for (auto& f : fns) f();
  }
};

}  // namespace

TEST(LinkGate, AFloodOpensOneLinkAndIsCountedInTwoLines) {
  GateRig rig;
  int opened = 0, dropped = 0;
  for (int i = 0; i < 300; ++i) {
    auto outcome = rig.gate->open("phone", "https://example.com/" + std::to_string(i));
    opened += outcome == LinkGate::Outcome::opened;
    dropped += outcome == LinkGate::Outcome::dropped;
    rig.clock->advance(10ms);  // 300 links in 3 s
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(dropped, 299);
  EXPECT_EQ(rig.opened, std::vector<std::string>{"https://example.com/0"});
  // The opener is still running: nothing else started, the first drop told at once.
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0], "[open-url] dropped 1 link: one opener at a time, one link per second per device");
  ASSERT_EQ(rig.later.size(), 1u);
  rig.clock->advance(10s);
  rig.run_later();
  ASSERT_EQ(rig.log.size(), 2u);
  EXPECT_EQ(rig.log[1], "[open-url] dropped 298 links: one opener at a time, one link per second per device");
}

TEST(LinkGate, OneLinkPerSecondPerDeviceAndOneOpenerAtATime) {
  GateRig rig;
  using O = LinkGate::Outcome;
  EXPECT_EQ(rig.gate->open("a", "https://one.example/"), O::opened);
  EXPECT_TRUE(rig.gate->opener_running());
  rig.clock->advance(1500ms);
  // Device a's second is over, but its opener still runs.
  EXPECT_EQ(rig.gate->open("b", "https://two.example/"), O::dropped);
  rig.end_opener(0);
  EXPECT_FALSE(rig.gate->opener_running());
  EXPECT_EQ(rig.gate->open("b", "https://two.example/"), O::opened);
  rig.end_opener(1);
  rig.clock->advance(500ms);
  EXPECT_EQ(rig.gate->open("b", "https://three.example/"), O::dropped) << "b's second is not over";
  EXPECT_EQ(rig.gate->open("a", "https://three.example/"), O::opened) << "a's is";
  // An opener that stays (xdg-open waiting on the browser it started) stops
  // holding links back after its hold.
  rig.clock->advance(9s);
  EXPECT_EQ(rig.gate->open("b", "https://four.example/"), O::dropped);
  rig.clock->advance(1s);
  EXPECT_EQ(rig.gate->open("b", "https://four.example/"), O::opened);
  // The stayed opener's late end does not free the newer one.
  rig.end_opener(2);
  EXPECT_TRUE(rig.gate->opener_running());
  EXPECT_EQ(rig.opened, (std::vector<std::string>{"https://one.example/", "https://two.example/",
                                                   "https://three.example/", "https://four.example/"}));
}

TEST(LinkGate, RefusedHostsAreLoggedAndNothingStarts) {
  GateRig rig;
  using O = LinkGate::Outcome;
  EXPECT_EQ(rig.gate->open("a", "http://127.0.0.1:8080/x?\x1b]0;t\x07\n[pair] forged"), O::refused);
  EXPECT_EQ(rig.gate->open("a", "http://[::1]/"), O::dropped) << "a refused link is the device's link of that second";
  rig.clock->advance(1s);
  EXPECT_EQ(rig.gate->open("a", "http://169.254.169.254/"), O::refused);
  rig.clock->advance(1s);
  EXPECT_EQ(rig.gate->open("a", "http://0.0.0.0:9/"), O::refused);
  EXPECT_TRUE(rig.opened.empty());
  EXPECT_FALSE(rig.gate->opener_running());
  ASSERT_EQ(rig.log.size(), 4u);
  EXPECT_EQ(rig.log[0], "[open-url] refused a link to a loopback host: http://127.0.0.1:8080/x? [pair] forged");
  EXPECT_EQ(rig.log[1], "[open-url] dropped 1 link: one opener at a time, one link per second per device");
  EXPECT_EQ(rig.log[2], "[open-url] refused a link to a link-local host: http://169.254.169.254/");
  EXPECT_EQ(rig.log[3], "[open-url] refused a link to an unspecified host: http://0.0.0.0:9/");
}

TEST(LinkGate, AnOpenerThatCannotStartHoldsNothing) {
  GateRig rig;
  rig.start_fails = true;
  EXPECT_EQ(rig.gate->open("a", "https://example.com/"), LinkGate::Outcome::failed);
  EXPECT_FALSE(rig.gate->opener_running());
  rig.start_fails = false;
  EXPECT_EQ(rig.gate->open("b", "https://example.com/"), LinkGate::Outcome::opened);
}

TEST(LinkGate, TheOpenerGetsTheLinkAsOneArgumentAndItsEndIsSeen) {
  test::TempDir dir;
  const auto script = dir / "opener";
  const auto record = dir / "argv";
  test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + record.string() + "'; done\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::atomic<bool> ended{false};
  auto start = app::xdg_open_starter(script.string());
  const std::string url = "https://example.com/a b;$(touch pwned)|`id`&x=1";
  ASSERT_TRUE(start(url, [&] { ended = true; }));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(test::read_file(record), "[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(app::xdg_open_starter((dir / "missing").string())(url, [] {}));
}
