// The texts the phone flows read and build: adb's two listings, the installed
// check's output, the daemon command, the pairing link's loopback host, the
// Wi-Fi service name and QR text, adb's pair prompt, and scrcpy's arguments.
#include <gtest/gtest.h>

#include "core/adb/mirror.hpp"
#include "core/adb/service.hpp"
#include "core/adb/setup_flows.hpp"

namespace zelto::adb {
namespace {

using State = AdbDeviceState;

// The first line is always skipped as the heading, even when it looks like a device. The serial
// and the state are the first two whitespace-separated tokens, so tabs and runs of spaces split
// alike.
TEST(DeviceList, Table) {
  struct Case {
    const char* name;
    std::string text;
    // Only the word device maps to ready and unauthorized to unauthorized. Any other word,
    // including Device or the first word of no permissions, gives other, and a line with no state,
    // like C, is dropped.
    std::vector<AdbDevice> devices;
  } cases[] = {
      {"heading, three states, blank line",
       "List of devices attached\nR58M123\tdevice\nemulator-5554\toffline\nABC\tunauthorized\n\n",
       {{"R58M123", State::ready}, {"emulator-5554", State::other}, {"ABC", State::unauthorized}}},
      {"carriage returns", "List of devices attached\r\nR58M123\tdevice\r\n\r\n", {{"R58M123", State::ready}}},
      {"two-word state",
       "List of devices attached\nR58M123\tno permissions (user in plugdev group; are your udev rules wrong?)\n\n",
       {{"R58M123", State::other}}},
      {"state words are exact", "List of devices attached\nA\tDevice\nB\tdevice product:x model:y\nC\n",
       {{"A", State::other}, {"B", State::ready}}},
      {"a device on the first line is the heading", "R58M123\tdevice\n", {}},
      {"spaces and tabs alike", "heading\n  192.168.1.5:5555   device  \n", {{"192.168.1.5:5555", State::ready}}},
      {"nothing", "", {}},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_device_list(c.text), c.devices) << c.name;
}

// Unlike the device listing, the first line is kept when it parses as a service. A line needs at
// least three tokens, and its third token must contain a colon. Tokens after the third are
// ignored, and services keep the listing's order.
TEST(MdnsList, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MdnsService> services;
  } cases[] = {
      {"heading and one service",
       "List of discovered mdns services\nadb-R58M123-abc\t_adb-tls-connect._tcp\t192.168.1.5:37123\n",
       {{"adb-R58M123-abc", "_adb-tls-connect._tcp", "192.168.1.5:37123"}}},
      {"both kinds, order kept, extra tokens ignored",
       "List of discovered mdns services\n"
       "kelvornad-c0a80105-abcdef\t_adb-tls-pairing._tcp\t192.168.1.5:41000\textra\n"
       "adb-R58M123-abc\t_adb-tls-connect._tcp\t192.168.1.5:37123\n",
       {{"kelvornad-c0a80105-abcdef", "_adb-tls-pairing._tcp", "192.168.1.5:41000"},
        {"adb-R58M123-abc", "_adb-tls-connect._tcp", "192.168.1.5:37123"}}},
      {"the first line counts when it is a service", "a\tb\t1.2.3.4:5\n", {{"a", "b", "1.2.3.4:5"}}},
      {"third token without a colon, or too few tokens", "a\tb\tc\nx y\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mdns_services(c.text), c.services) << c.name;
}

// Only the first versionName= decides, which is why a blank first one beats a later filled one. An
// empty or all-space value, or output with no versionName at all, means not installed.
TEST(InstalledCheck, OutputTable) {
  struct Case {
    std::string output;
    bool installed;
  } cases[] = {
      {"    versionName=2.1.0\n", true},
      {"versionName=x", true},
      {"    versionName=\n", false},
      {"    versionName=   \n", false},
      {"versionName=versionName=2.1.0", false},  // the first occurrence decides
      {"versionName=\n    versionName=2.1.0\n", false},
      {"versionCode=21\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_version(c.output), c.installed) << c.output;
}

// Compared byte for byte. pm path prints package:<path>, so cut keeps the part after the colon,
// and the command exits 1 when the package isn't found. setsid with nohup and all three streams
// redirected keeps the daemon running apart from the adb shell. An empty argument still leaves its
// space, hence the two spaces before the redirections.
TEST(DaemonCommand, ByteForByte) {
  EXPECT_EQ(daemon_command(""),
            "p=$(pm path app.kelvornad | head -n1 | cut -d: -f2); [ -n \"$p\" ] || exit 1; CLASSPATH=$p nohup setsid "
            "app_process /system/bin --nice-name=kelvornad_daemon app.kelvornad.daemon.Main  </dev/null >/dev/null 2>&1 &");
  // pair_argument puts the link in single quotes after --pair, so the & characters in the query
  // reach the daemon instead of splitting the shell command.
  EXPECT_EQ(daemon_command(pair_argument("kelvornad://pair?v=1&h=1.2.3.4&p=53317")),
            "p=$(pm path app.kelvornad | head -n1 | cut -d: -f2); [ -n \"$p\" ] || exit 1; CLASSPATH=$p nohup setsid "
            "app_process /system/bin --nice-name=kelvornad_daemon app.kelvornad.daemon.Main --pair "
            "'kelvornad://pair?v=1&h=1.2.3.4&p=53317' </dev/null >/dev/null 2>&1 &");
}

TEST(PairingLink, LoopbackJoinsTheFirstHostList) {
  struct Case {
    std::string link, expected;
  } cases[] = {
      {"kelvornad://pair?v=1&h=192.168.1.5&p=53317&id=ab&n=PC&t=tok",
       "kelvornad://pair?v=1&h=192.168.1.5,127.0.0.1&p=53317&id=ab&n=PC&t=tok"},
      {"kelvornad://pair?v=1&h=10.0.0.2,192.168.1.5&p=53317&x=1&p=2",
       "kelvornad://pair?v=1&h=10.0.0.2,192.168.1.5,127.0.0.1&p=53317&x=1&p=2"},
      {"kelvornad://pair?v=1&h=&p=53317", "kelvornad://pair?v=1&h=,127.0.0.1&p=53317"},
      {"kelvornad://pair?v=1&p=53317", "kelvornad://pair?v=1,127.0.0.1&p=53317"},
      {"kelvornad://pair?v=1", "kelvornad://pair?v=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_with_loopback(c.link), c.expected) << c.link;
}

// Only the first six of the sixteen random bytes matter, because the suffix a9aahh is six letters
// long.
TEST(WifiPairingName, AddressesAndAlphabet) {
  const std::vector<std::uint8_t> random{0, 30, 31, 62, 255, 100, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  // 0 -> a, 30 -> 9, 31 -> a, 62 -> a, 255 % 31 = 7 -> h, 100 % 31 = 7 -> h.
  struct Case {
    std::vector<std::string> ips;
    std::string name;
  } cases[] = {
      {{"192.168.1.5"}, "kelvornad-c0a80105-a9aahh"},
      {{}, "kelvornad-a9aahh"},
      {{"not an address", "fe80::1", "10.0.0.1"}, "kelvornad-0a000001-a9aahh"},
      {{"1.1.1.1", "x", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5"},
       "kelvornad-01010101-02020202-03030303-04040404-a9aahh"},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi_service_name(c.ips, random), c.name);
  // Every letter of the alphabet is reachable, and only those.
  std::string seen;
  // Six identical bytes make the last letter depend on b alone. The 256 rounds cover every
  // remainder from 0 to 30, so seen ends up holding each letter the suffix can produce.
  for (int b = 0; b < 256; ++b) {
    std::vector<std::uint8_t> r(6, static_cast<std::uint8_t>(b));
    seen += wifi_service_name({}, r).back();
  }
  for (char c : std::string("abcdefghjkmnpqrstuvwxyz23456789")) EXPECT_NE(seen.find(c), std::string::npos) << c;
  // The look-alike characters i, l, o, 0 and 1 must never appear.
  for (char c : std::string("ilo01")) EXPECT_EQ(seen.find(c), std::string::npos) << c;
}

// The name and the token are inserted as given, between the fixed T:ADB type and the closing ;;.
TEST(WifiPairingName, QrTextIsNotEscaped) {
  EXPECT_EQ(wifi_qr_text("kelvornad-abcdef", "tok_en-1"), "WIFI:T:ADB;S:kelvornad-abcdef;P:tok_en-1;;");
}

// The steps run in order on one pairing. A hint for another service name is refused and leaves
// pair_addr empty. A matching hint stores host:port as pair_addr, and sets connect_addr only when
// a connect port is given. A later matching hint replaces the earlier pair address.
TEST(PairHints, OnlyTheRunningPairingsNameIsTaken) {
  WifiPairing pairing{"kelvornad-abcdef"};
  EXPECT_FALSE(take_pair_hint(pairing, "kelvornad-other", "192.168.1.9", 41000, 37000));
  EXPECT_FALSE(pairing.hint->copy().pair_addr);
  EXPECT_TRUE(take_pair_hint(pairing, "kelvornad-abcdef", "192.168.1.5", 41000, std::nullopt));
  EXPECT_EQ(pairing.hint->copy().pair_addr, "192.168.1.5:41000");
  EXPECT_FALSE(pairing.hint->copy().connect_addr);
  EXPECT_TRUE(take_pair_hint(pairing, "kelvornad-abcdef", "192.168.1.5", 41001, 37123));
  EXPECT_EQ(pairing.hint->copy().pair_addr, "192.168.1.5:41001");
  EXPECT_EQ(pairing.hint->copy().connect_addr, "192.168.1.5:37123");
}

// without_pair_prompt removes only the leading prompt, keeping the space after its colon, and
// passes text without the prompt through. host_of cuts at the last colon, so an IPv6 host keeps
// its own colons, and text with no colon gives an empty host.
TEST(PairOutput, PromptAndHost) {
  EXPECT_EQ(without_pair_prompt("Enter pairing code: Successfully paired to 1.2.3.4:5 [guid=adb-x]\n"),
            " Successfully paired to 1.2.3.4:5 [guid=adb-x]\n");
  EXPECT_EQ(without_pair_prompt("Enter pairing code:"), "");
  EXPECT_EQ(without_pair_prompt("Failed: Wrong password"), "Failed: Wrong password");
  EXPECT_EQ(host_of("192.168.1.5:41000"), "192.168.1.5");
  EXPECT_EQ(host_of("fe80::1:41000"), "fe80::1");
  EXPECT_EQ(host_of("nohost"), "");
}

// Only the exact lowercase best selects the preset with codec, bit-rate and audio settings. Any
// other value, including Best, best with a trailing space, or empty, falls to the four-argument
// default. Both presets use port 5555 on the given host.
TEST(MirrorArguments, Presets) {
  const std::vector<std::string> best{"--tcpip=192.168.1.5:5555", "--max-size=3200",      "--max-fps=120",
                                      "--video-codec=h264",        "--video-bit-rate=30M", "--audio-codec=flac",
                                      "--audio-buffer=150"};
  const std::vector<std::string> other{"--tcpip=192.168.1.5:5555", "--max-size=1600", "--max-fps=60",
                                       "--video-bit-rate=8M"};
  EXPECT_EQ(mirror_arguments("192.168.1.5", "best"), best);
  for (const char* preset : {"Best", "smooth", "", "best "}) EXPECT_EQ(mirror_arguments("192.168.1.5", preset), other);
  EXPECT_EQ(mirror_arguments("fe80::1", "smooth").front(), "--tcpip=fe80::1:5555");
}

}  // namespace
}  // namespace zelto::adb
