/*
 * Drives the ways a phone gets its service started with a pairing link, all ending in
 * start_service_with_pairing. The USB worker polls adb's device list. The Wi-Fi worker finds the
 * phone that scanned the QR code through the announced ports in its guarded hint or through adb's
 * mDNS list, then pairs and connects. The USB and Wi-Fi workers read the shared cancel flag
 * between steps and report every stage through the flow's emit.
 */
#include "core/adb/setup_flows.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/util/text.hpp"

namespace zelto::adb {

namespace {

// Thirty-one characters; wifi_service_name picks one for each random byte by remainder.
constexpr std::string_view NAME_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::string_view PAIR_PROMPT = "Enter pairing code:";

using Clock = std::chrono::steady_clock;

// A serial holding ":" (host:port) or "._adb" is treated as a network device; anything else counts
// as USB, emulators included.
bool is_usb_serial(const std::string& serial) {
  return serial.find(':') == std::string::npos && serial.find("._adb") == std::string::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// USB devices, emulators after the others, adb's order kept otherwise.
std::vector<AdbDevice> usb_devices(const std::filesystem::path& adb) {
  std::vector<AdbDevice> kept;
  for (AdbDevice& d : list_adb_devices(adb)) {
    if (is_usb_serial(d.serial)) kept.push_back(std::move(d));
  }
  // The less-than is true only for a non-emulator before an emulator, and stable_sort keeps the
  // rest in place: [emulator-5554, R58, emulator-5556, X] becomes [R58, X, emulator-5554,
  // emulator-5556].
  std::stable_sort(kept.begin(), kept.end(), [](const AdbDevice& a, const AdbDevice& b) {
    return !starts_with(a.serial, "emulator-") && starts_with(b.serial, "emulator-");
  });
  return kept;
}

// The flow's start with a pairing link, reported as the pages expect; the
// Wi-Fi flow keeps a failure to itself once it was cancelled.
void start_and_report(const SetupFlow& flow, const std::string& serial, bool reverse, bool quiet_when_cancelled) {
  AdbResult r = start_service_with_pairing(flow.adb, serial, flow.fresh_link(), reverse, [&](const std::string& text) {
    flow.emit(STAGE_PROGRESS, text);
  });
  // USB passes quiet_when_cancelled as false and always reports an error; Wi-Fi drops the error if
  // the cancel flag is set by then.
  if (r.ok)
    flow.emit(STAGE_WAITING, std::string(SERVICE_STARTED));
  else if (!quiet_when_cancelled || !*flow.cancel)
    flow.emit(STAGE_ERROR, r.text);
}

// The output is checked as well as the exit status, and "already connected to …" counts because it
// holds the word.
bool connected(const AdbResult& r) { return r.ok && r.text.find("connected") != std::string::npos; }

}  // namespace

bool take_pair_hint(const WifiPairing& pairing, const std::string& name, const std::string& ip,
                    std::uint16_t pair_port, std::optional<std::uint16_t> connect_port) {
  if (name != pairing.service_name || !pairing.hint) return false;
  pairing.hint->with([&](PairHint& h) {
    h.pair_addr = ip + ":" + std::to_string(pair_port);
    if (connect_port) h.connect_addr = ip + ":" + std::to_string(*connect_port);
  });
  return true;
}

std::string wifi_service_name(const std::vector<std::string>& ipv4s, std::span<const std::uint8_t> random) {
  std::string name = "kelvornad-";
  int taken = 0;
  for (const std::string& ip : ipv4s) {
    if (taken == 4) break;
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    const auto* octets = reinterpret_cast<const unsigned char*>(&a.s_addr);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", octets[0], octets[1], octets[2], octets[3]);
    name += hex;
    name += '-';
    ++taken;
  }
  for (std::size_t i = 0; i < 6 && i < random.size(); ++i) name += NAME_ALPHABET[random[i] % NAME_ALPHABET.size()];
  return name;
}

std::string wifi_qr_text(std::string_view service_name, std::string_view password) {
  return "WIFI:T:ADB;S:" + std::string(service_name) + ";P:" + std::string(password) + ";;";
}

std::string without_pair_prompt(std::string_view output) {
  std::string_view rest = output;
  std::size_t lead = 0;
  // Leading white space is skipped only to find the prompt. Output without the prompt comes back
  // whole, and "Enter pairing code: Successfully paired" keeps the blank before "Successfully",
  // which callers trim.
  while (lead < rest.size() && (rest[lead] == ' ' || rest[lead] == '\t' || rest[lead] == '\r' || rest[lead] == '\n'))
    ++lead;
  if (starts_with(rest.substr(lead), PAIR_PROMPT)) rest.remove_prefix(lead + PAIR_PROMPT.size());
  return std::string(rest);
}

std::string host_of(std::string_view address) {
  std::size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(address.substr(0, colon));
}

void usb_setup_worker(const SetupFlow& flow) {
  // Empty at first, so the first status is always emitted; later rounds emit only on a change.
  std::optional<std::string> last;
  while (!*flow.cancel) {
    std::vector<AdbDevice> devices = usb_devices(flow.adb);
    auto ready = std::find_if(devices.begin(), devices.end(),
                              [](const AdbDevice& d) { return d.state == AdbDeviceState::ready; });
    if (ready != devices.end()) {
      start_and_report(flow, ready->serial, true, false);
      return;
    }
    bool asks = std::any_of(devices.begin(), devices.end(),
                            [](const AdbDevice& d) { return d.state == AdbDeviceState::unauthorized; });
    std::string status(asks ? USB_ALLOW : USB_WAITING);
    if (status != last) {
      flow.emit(STAGE_PROGRESS, status);
      last = status;
    }
    std::this_thread::sleep_for(flow.timings.usb_poll);
  }
}

void wifi_setup_worker(const SetupFlow& flow, const std::string& service_name, const std::string& password,
                       const SharedHint& hint) {
  const std::atomic<bool>& cancelled = *flow.cancel;
  // A cancelled flow says nothing, its "已取消" included.
  auto fail = [&](std::string_view text) {
    if (!cancelled) flow.emit(STAGE_ERROR, std::string(text));
  };
  // A copy is taken so that the guard is not held while adb runs.
  auto hint_copy = [&] { return hint->copy(); };

  run_adb(flow.adb, {"start-server"});

  // Discovery.
  if (cancelled) return fail(CANCELLED);
  std::string pair_addr;
  // The deadline is checked at the top of each round and the cancel flag after each sleep; a pair
  // address announced in the hint wins over mDNS in the same round.
  for (const auto until = Clock::now() + flow.timings.discovery_limit;;) {
    if (Clock::now() >= until) return fail(WIFI_NOT_FOUND);
    if (auto announced = hint_copy().pair_addr) {
      pair_addr = *announced;
      break;
    }
    bool found = false;
    for (const MdnsService& s : mdns_services(flow.adb)) {
      if (s.name == service_name && s.service_type.find("adb-tls-pairing") != std::string::npos) {
        pair_addr = s.address;
        found = true;
        break;
      }
    }
    if (found) break;
    std::this_thread::sleep_for(flow.timings.wifi_poll);
    if (cancelled) return fail(CANCELLED);
  }

  // Pairing: the password goes to adb's prompt, never into its arguments.
  flow.emit(STAGE_PROGRESS, std::string(WIFI_FOUND));
  // adb reads the code from standard input after printing its prompt, so the prompt lands in
  // paired.text and is stripped below.
  AdbResult paired = run_adb(flow.adb, {"pair", pair_addr}, password + "\n");
  std::string said = without_pair_prompt(paired.text);
  // A failed run reports adb's own words. A run that exits fine without "Successfully paired" is
  // still a failure, with a prefix.
  if (!paired.ok) return fail(text::trim_white_space(said));
  if (said.find("Successfully paired") == std::string::npos) return fail("配对失败：" + text::trim_white_space(said));
  const std::string host = host_of(pair_addr);
  const std::string host_prefix = host + ":";
  flow.emit(STAGE_PROGRESS, std::string(WIFI_PAIRED));

  // Connection.
  if (cancelled) return fail(CANCELLED);
  std::optional<std::string> serial;
  // Each round tries three sources: a ready serial, then the hint's connect address, then mDNS
  // connect services on the paired host. The deadline is checked after trying, so one round runs
  // even with a zero connect_limit.
  for (const auto until = Clock::now() + flow.timings.connect_limit;;) {
    for (const std::string& s : ready_serials(flow.adb)) {
      if (starts_with(s, host_prefix) || s.find("adb-tls-connect") != std::string::npos) {
        serial = s;
        break;
      }
    }
    PairHint h = hint_copy();
    // Anyone on the LAN can announce ports under the service name: only the
    // host that took the password may be connected to and handed a link.
    if (!serial && h.pair_addr && h.connect_addr && host_of(*h.connect_addr) == host &&
        connected(run_adb(flow.adb, {"connect", *h.connect_addr})))
      serial = *h.connect_addr;
    if (!serial) {
      for (const MdnsService& s : mdns_services(flow.adb)) {
        if (s.service_type.find("adb-tls-connect") == std::string::npos || !starts_with(s.address, host_prefix))
          continue;
        if (connected(run_adb(flow.adb, {"connect", s.address}))) serial = s.address;
        // The break follows the first matching service whether or not it connected; the next round
        // tries again.
        break;
      }
    }
    if (serial) break;
    if (Clock::now() >= until) return fail(WIFI_NOT_CONNECTED);
    std::this_thread::sleep_for(flow.timings.wifi_poll);
    if (cancelled) return fail(CANCELLED);
  }

  start_and_report(flow, *serial, false, true);
}

void cli_setup_worker(const std::variant<std::filesystem::path, std::string>& adb, const std::string& serial,
                      const std::function<std::string()>& fresh_link,
                      const std::function<void(const std::string&)>& line) {
  AdbResult result;
  // The error text from find_adb becomes a failed result, so it still ends up in the final line;
  // fresh_link is not called in that case.
  if (const auto* error = std::get_if<std::string>(&adb)) {
    result = {false, *error};
  } else {
    result = start_service_with_pairing(std::get<std::filesystem::path>(adb), serial, fresh_link(), true,
                                        [&](const std::string& text) { line("[setup-adb] " + text); });
  }
  line("[setup-adb] " + serial + ": " + result_mark(result));
}

}  // namespace zelto::adb
