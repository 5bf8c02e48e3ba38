// The hotspot through NetworkManager, against a stand-in nmcli that records
// its argument vectors and answers as NetworkManager does in each case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "platform/linux/nmcli_hotspot.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::platform;
namespace fs = std::filesystem;

namespace {

// Logs every call as its arguments each followed by "|", one call a line.
// The profile "Hotspot" exists while the file "profile" does.
constexpr const char* STAND_IN = R"(#!/bin/sh
for a in "$@"; do printf '%s|' "$a" >> "$NMCLI_DIR/calls"; done
printf '\n' >> "$NMCLI_DIR/calls"
[ "$LC_ALL" = C ] || { echo "not the C locale" >&2; exit 99; }
if [ -n "$NMCLI_HANG" ]; then read x < "$NMCLI_DIR/hang"; fi
if [ -n "$NMCLI_DOWN" ]; then echo "Error: NetworkManager is not running." >&2; exit 8; fi
no_profile() { echo "Error: unknown connection 'Hotspot'." >&2; exit 10; }
case "$*" in
  "networking connectivity") echo "$NMCLI_CONNECTIVITY" ;;
  "-t -f NAME connection show --active") printf "$NMCLI_ACTIVE" ;;
  "-t -f DEVICE,TYPE,STATE device") printf "$NMCLI_DEVICES" ;;
  "-s -g 802-11-wireless.ssid connection show Hotspot") [ -f "$NMCLI_DIR/profile" ] || no_profile; printf '%s\n' "$NMCLI_SSID" ;;
  "-s -g 802-11-wireless-security.psk connection show Hotspot") [ -f "$NMCLI_DIR/profile" ] || no_profile; printf '%s\n' "$NMCLI_PSK" ;;
  "connection up Hotspot")
    [ -f "$NMCLI_DIR/profile" ] || no_profile
    if [ -n "$NMCLI_UP_EXIT" ]; then printf "$NMCLI_UP_MSG" >&2; exit "$NMCLI_UP_EXIT"; fi
    echo "Connection successfully activated" ;;
  "device wifi hotspot ifname wlan0 con-name Hotspot") : > "$NMCLI_DIR/profile"; echo "Device 'wlan0' successfully activated" ;;
  "connection down Hotspot") [ -f "$NMCLI_DIR/profile" ] || no_profile ;;
  *) echo "unexpected call: $*" >&2; exit 98 ;;
esac
)";

const std::string CONNECTIVITY = "networking|connectivity|";
const std::string ACTIVE = "-t|-f|NAME|connection|show|--active|";
const std::string DEVICES = "-t|-f|DEVICE,TYPE,STATE|device|";
const std::string SSID = "-s|-g|802-11-wireless.ssid|connection|show|Hotspot|";
const std::string PSK = "-s|-g|802-11-wireless-security.psk|connection|show|Hotspot|";
const std::string UP = "connection|up|Hotspot|";
const std::string CREATE = "device|wifi|hotspot|ifname|wlan0|con-name|Hotspot|";
const std::string DOWN = "connection|down|Hotspot|";

class Nmcli : public ::testing::Test {
 protected:
  // The defaults describe a usable machine: connectivity full, only a wired connection active and
  // wlan0 free. The "\\n" pairs reach the script as backslash-n, which its printf turns into line
  // feeds.
  Nmcli() {
    fs::create_directories(bin);
    std::ofstream(bin / "nmcli") << STAND_IN;
    // owner_all includes the execute bit; without it the run fails with Permission denied, as the
    // later test does on purpose.
    fs::permissions(bin / "nmcli", fs::perms::owner_all);
    set("NMCLI_DIR", dir.path().string());
    set("NMCLI_CONNECTIVITY", "full");
    set("NMCLI_ACTIVE", "Wired connection 1\\n");
    set("NMCLI_DEVICES", "wlan0:wifi:disconnected\\neth0:ethernet:connected\\nlo:loopback:unmanaged\\n");
    set("NMCLI_SSID", "Zelto 热点");
    set("NMCLI_PSK", "abc\\:def");  // terse output escapes ":"
  }

  void set(const std::string& name, const std::string& value) { env[name] = value; }
  void with_profile() { std::ofstream(dir / "profile"); }

  linux_desktop::NmcliHotspot hotspot(std::shared_ptr<proc::Stopper> stop = nullptr) {
    linux_desktop::NmcliOptions o;
    o.stop = std::move(stop);
    o.env.emplace_back("PATH", bin.string());
    for (const auto& [k, v] : env) o.env.emplace_back(k, v);
    return linux_desktop::NmcliHotspot(o);
  }

  // If no call has been made there is no log file, the stream fails, and the result is empty.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(dir / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The "<no error>" sentinel makes a comparison with an expected error text fail visibly when the
  // result holds a HotspotInfo.
  static std::string error_of(const HotspotResult& r) {
    const std::string* e = std::get_if<std::string>(&r);
    return e ? *e : "<no error>";
  }

  test::TempDir dir;
  fs::path bin = dir / "bin";
  std::map<std::string, std::string> env;
};

}  // namespace

TEST_F(Nmcli, ReadsAnActiveHotspot) {
  with_profile();
  set("NMCLI_ACTIVE", "Hotspot\\nWired connection 1\\n");
  set("NMCLI_DEVICES", "wlan0:wifi:connected\\n");  // held by the hotspot itself
  HotspotResult r = hotspot().read_hotspot();
  ASSERT_TRUE(std::holds_alternative<HotspotInfo>(r)) << error_of(r);
  EXPECT_EQ(std::get<HotspotInfo>(r), (HotspotInfo{"Zelto 热点", "abc:def", true}));
  // The state checks come first: connectivity, active connections, then devices. Only after them
  // are the SSID and PSK read.
  EXPECT_EQ(calls(), (std::vector<std::string>{CONNECTIVITY, ACTIVE, DEVICES, SSID, PSK}));
}

TEST_F(Nmcli, ReadWithoutAProfileIsOffAndEmpty) {
  HotspotResult r = hotspot().read_hotspot();
  ASSERT_TRUE(std::holds_alternative<HotspotInfo>(r)) << error_of(r);
  EXPECT_EQ(std::get<HotspotInfo>(r), (HotspotInfo{"", "", false}));
  // Without the marker, the SSID query exits 10. The read ends there as off and empty, and the PSK
  // is never asked for.
  EXPECT_EQ(calls(), (std::vector<std::string>{CONNECTIVITY, ACTIVE, DEVICES, SSID}));
}

TEST_F(Nmcli, ManagerFailures) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool no_program;
    std::string error;
    // Number of log lines left by start_hotspot alone. It is 0 when nmcli is missing, 1 when the
    // first call already fails, and 3 when the device list rules the start out.
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"offline", {{"NMCLI_CONNECTIVITY", "none"}}, false, "电脑当前没有联网，无法开启移动热点", 1},
      {"manager not running", {{"NMCLI_DOWN", "1"}}, false,
       "这台电脑不支持移动热点：Error: NetworkManager is not running.", 1},
      {"nmcli missing", {}, true,
       "找不到 nmcli，无法开启移动热点。移动热点需要 NetworkManager（Debian 软件包 network-manager）。", 0},
      {"wifi busy elsewhere", {{"NMCLI_DEVICES", "wlan0:wifi:connected\\neth0:ethernet:connected\\n"}}, false,
       "这台电脑不支持移动热点：no free Wi-Fi device", 3},
      {"no wifi at all", {{"NMCLI_DEVICES", "eth0:ethernet:connected\\n"}}, false,
       "这台电脑不支持移动热点：no free Wi-Fi device", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is cleared before each of the two calls, and env is restored after each case. This
    // keeps one case's variables and lines out of the next.
    fs::remove(dir / "calls");
    auto saved = env;
    for (const auto& [k, v] : c.env) env[k] = v;
    if (c.no_program) fs::rename(bin / "nmcli", dir / "nmcli.away");
    EXPECT_EQ(error_of(hotspot().read_hotspot()), c.error);
    fs::remove(dir / "calls");
    EXPECT_EQ(error_of(hotspot().start_hotspot()), c.error);
    // A count below the full sequence shows that neither UP nor CREATE was reached.
    EXPECT_EQ(calls().size(), c.calls);  // nothing started
    if (c.no_program) fs::rename(dir / "nmcli.away", bin / "nmcli");
    env = saved;
  }
}

TEST_F(Nmcli, AnNmcliThatCannotRunIsNotCalledMissing) {
  // The file is still there but no longer executable. The error then carries the system's text,
  // not the "cannot find nmcli" message.
  fs::permissions(bin / "nmcli", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_of(hotspot().read_hotspot()), "这台电脑不支持移动热点：Permission denied");
  EXPECT_EQ(error_of(hotspot().start_hotspot()), "这台电脑不支持移动热点：Permission denied");
}

TEST_F(Nmcli, StartsTheExistingProfile) {
  with_profile();
  HotspotResult r = hotspot().start_hotspot();
  ASSERT_TRUE(std::holds_alternative<HotspotInfo>(r)) << error_of(r);
  EXPECT_EQ(std::get<HotspotInfo>(r), (HotspotInfo{"Zelto 热点", "abc:def", true}));
  EXPECT_EQ(calls(), (std::vector<std::string>{CONNECTIVITY, ACTIVE, DEVICES, UP, SSID, PSK}));
}

TEST_F(Nmcli, WithoutAProfileNetworkManagerMakesOne) {
  HotspotResult r = hotspot().start_hotspot();
  ASSERT_TRUE(std::holds_alternative<HotspotInfo>(r)) << error_of(r);
  EXPECT_TRUE(std::get<HotspotInfo>(r).on);
  // UP fails with unknown connection because the marker is missing. CREATE then writes the marker,
  // so the SSID and PSK reads that follow succeed.
  EXPECT_EQ(calls(), (std::vector<std::string>{CONNECTIVITY, ACTIVE, DEVICES, UP, CREATE, SSID, PSK}));
}

TEST_F(Nmcli, OnAlreadyIsNotStartedAgain) {
  with_profile();
  set("NMCLI_ACTIVE", "Hotspot\\n");
  set("NMCLI_DEVICES", "wlan0:wifi:connected\\n");
  HotspotResult r = hotspot().start_hotspot();
  ASSERT_TRUE(std::holds_alternative<HotspotInfo>(r)) << error_of(r);
  // Hotspot is already among the active connections, so no UP call appears in the log.
  EXPECT_EQ(calls(), (std::vector<std::string>{CONNECTIVITY, ACTIVE, DEVICES, SSID, PSK}));
}

TEST_F(Nmcli, StartFailureTexts) {
  with_profile();
  set("NMCLI_UP_EXIT", "4");
  set("NMCLI_UP_MSG", "Error: Connection activation failed: No suitable device found.\\n");
  EXPECT_EQ(error_of(hotspot().start_hotspot()), "开启热点失败：Error: Connection activation failed: No suitable device found.");
  set("NMCLI_UP_MSG", "");
  EXPECT_EQ(error_of(hotspot().start_hotspot()), "开启热点失败");
}

TEST_F(Nmcli, StopTurnsTheProfileDownAndIgnoresFailures) {
  with_profile();
  hotspot().stop_hotspot();
  // Stopping asks nothing first: the single call is DOWN.
  EXPECT_EQ(calls(), (std::vector<std::string>{DOWN}));
  set("NMCLI_DOWN", "1");
  hotspot().stop_hotspot();  // no error of its own
  EXPECT_EQ(calls().size(), 2u);
}

// A call that hangs (NetworkManager that never answers) ends when the quit's
// stopper is requested, and no call starts after it.
TEST_F(Nmcli, TheQuitEndsACallUnderWay) {
  ASSERT_EQ(::mkfifo((dir / "hang").c_str(), 0600), 0);  // read with no writer: waits
  set("NMCLI_HANG", "1");
  auto stop = std::make_shared<proc::Stopper>();
  linux_desktop::NmcliHotspot h = hotspot(stop);
  // This thread waits until the first call's line is in the log, so the stop request arrives while
  // that call is still under way.
  std::thread quit([&] {
    // The call's line is whole once its line feed is there.
    while (test::read_file(dir / "calls").find('\n') == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop->request();
  });
  HotspotResult r = h.read_hotspot();
  quit.join();
  EXPECT_NE(error_of(r), "<no error>");
  // Only CONNECTIVITY is logged: the hung call was ended and no later call began.
  EXPECT_EQ(calls(), (std::vector<std::string>{CONNECTIVITY}));
  // The stopper has already been requested, so this must not start nmcli at all.
  h.stop_hotspot();
  EXPECT_EQ(calls().size(), 1u) << "a call after the quit";
}
