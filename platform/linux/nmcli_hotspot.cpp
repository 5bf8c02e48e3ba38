/*
 * Drives NetworkManager's command-line client to show, start and stop a Wi-Fi hotspot kept as a
 * connection profile named "Hotspot". Every command goes through call(), which runs the configured
 * program with LC_ALL=C, the options' extra environment, deadline and stop, and turns a failure to
 * start into NotStarted instead of an exception. manager() first checks connectivity, whether the
 * profile is active and which Wi-Fi device is free. read_hotspot() and start_hotspot() run it
 * before anything else, and both end in read(), which fetches the profile's SSID and passphrase.
 */
#include "platform/linux/nmcli_hotspot.hpp"

#include <cerrno>
#include <sstream>

#include "core/util/text.hpp"

namespace zelto::platform::linux_desktop {

namespace {

std::string unsupported(const std::string& why) { return "这台电脑不支持移动热点：" + why; }

// An nmcli that is not there is named as such; other start failures follow
// `context` with the system's words.
template <class NotStarted>
std::string not_started(const NotStarted& n, const std::string& context) {
  // ENOENT from starting the program means the nmcli binary was not found, so the fixed
  // missing-tool text replaces the system's words.
  if (n.code == ENOENT) return std::string(NMCLI_MISSING);
  return context + n.text;
}

// What nmcli said about a failure: its error stream, else its output.
std::string said(const proc::Finished& f) {
  std::string text = text::trim_white_space(f.err);
  if (text.empty()) text = text::trim_white_space(f.out);
  return text;
}

std::string failure_text(const proc::Finished& f) {
  std::string text = said(f);
  if (!text.empty()) return text;
  if (f.timed_out) return "timed out";
  return "exit status " + std::to_string(f.exit_code);
}

// Terse output escapes ":" and "\" inside values.
std::vector<std::string> terse_fields(const std::string& line) {
  // Starts with one empty field, so an empty line yields one empty field. A backslash takes the
  // next character literally, and a trailing lone backslash is kept. For example, a\:b:c gives
  // "a:b" and "c".
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out.back() += line[++i];
    } else if (line[i] == ':') {
      out.emplace_back();
    } else {
      out.back() += line[i];
    }
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The one value of a -g call: its line without the newline, unescaped.
std::string single_value(const std::string& out) {
  // Only the first line counts. Escapes are removed field by field and the fields are rejoined
  // with ":", so a value printed as x\:y comes back as x:y.
  std::string line = out.substr(0, out.find('\n'));
  std::vector<std::string> parts = terse_fields(line);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ":" : "") + parts[i];
  return joined;
}

// The exit status nmcli gives when the named connection profile does not exist.
constexpr int NO_SUCH_CONNECTION = 10;

}  // namespace

std::variant<proc::Finished, NmcliHotspot::NotStarted> NmcliHotspot::call(std::vector<std::string> args) const {
  proc::Command cmd;
  cmd.program = options_.program;
  cmd.args = std::move(args);
  // LC_ALL=C keeps nmcli's words such as "none", "wifi" and "disconnected" untranslated, which
  // manager() compares literally. The caller's entries are added after it.
  cmd.env.emplace_back("LC_ALL", "C");
  for (const auto& e : options_.env) cmd.env.push_back(e);
  cmd.deadline = options_.deadline;
  cmd.stop = options_.stop;
  // Output is capped at 1 MiB per call.
  cmd.output_limit = 1 << 20;
  try {
    return proc::run(cmd);
  } catch (const proc::StartError& e) {
    return NotStarted{e.code(), e.what()};
  }
}

NmcliHotspot::Checked NmcliHotspot::checked(std::vector<std::string> args) const {
  Checked out;
  auto r = call(std::move(args));
  if (auto* error = std::get_if<NotStarted>(&r)) {
    out.error = not_started(*error, unsupported(""));
  } else if (const proc::Finished& f = std::get<proc::Finished>(r); !f.success()) {
    out.error = unsupported(failure_text(f));
  } else {
    out.out = f.out;
  }
  return out;
}

NmcliHotspot::Manager NmcliHotspot::manager() const {
  Manager m;
  Checked connectivity = checked({"networking", "connectivity"});
  if ((m.error = connectivity.error)) return m;
  if (text::trim_white_space(connectivity.out) == "none") {
    m.error = "电脑当前没有联网，无法开启移动热点";
    return m;
  }
  Checked active = checked({"-t", "-f", "NAME", "connection", "show", "--active"});
  if ((m.error = active.error)) return m;
  for (const std::string& line : lines_of(active.out))
    if (single_value(line) == "Hotspot") m.on = true;
  Checked devices = checked({"-t", "-f", "DEVICE,TYPE,STATE", "device"});
  if ((m.error = devices.error)) return m;
  // One radio cannot serve two networks: a device connected elsewhere is
  // not taken over.
  for (const std::string& line : lines_of(devices.out)) {
    std::vector<std::string> f = terse_fields(line);
    // Only the first Wi-Fi device that is disconnected is chosen. With at least three fields, TYPE
    // and STATE sit in fields 1 and 2.
    if (f.size() >= 3 && f[1] == "wifi" && f[2] == "disconnected") {
      m.device = f[0];
      break;
    }
  }
  // A hotspot that is already on needs no free device.
  if (!m.on && m.device.empty()) m.error = unsupported("no free Wi-Fi device");
  return m;
}

HotspotResult NmcliHotspot::read(bool on) const {
  HotspotInfo info;
  auto ssid = call({"-s", "-g", "802-11-wireless.ssid", "connection", "show", "Hotspot"});
  if (auto* error = std::get_if<NotStarted>(&ssid)) return not_started(*error, "");
  const proc::Finished& s = std::get<proc::Finished>(ssid);
  // Exit 10 means there is no profile, which gives default info: off, with no SSID or passphrase.
  if (s.exit_code == NO_SUCH_CONNECTION) return info;  // no profile: off, nothing to show
  if (!s.success()) return failure_text(s);
  info.ssid = single_value(s.out);
  auto psk = call({"-s", "-g", "802-11-wireless-security.psk", "connection", "show", "Hotspot"});
  // The passphrase is optional: if the call fails or cannot start, it stays empty while the SSID
  // is still returned.
  if (const proc::Finished* p = std::get_if<proc::Finished>(&psk); p && p->success()) info.passphrase = single_value(p->out);
  info.on = on;
  return info;
}

HotspotResult NmcliHotspot::read_hotspot() {
  Manager m = manager();
  if (m.error) return *m.error;
  return read(m.on);
}

HotspotResult NmcliHotspot::start_hotspot() {
  Manager m = manager();
  if (m.error) return *m.error;
  if (!m.on) {
    auto up = call({"connection", "up", "Hotspot"});
    // When no profile exists, one is created on the free device and named Hotspot, so later calls
    // find it.
    if (const proc::Finished* f = std::get_if<proc::Finished>(&up); f && f->exit_code == NO_SUCH_CONNECTION)
      up = call({"device", "wifi", "hotspot", "ifname", m.device, "con-name", "Hotspot"});
    if (auto* error = std::get_if<NotStarted>(&up)) return not_started(*error, "开启热点失败：");
    const proc::Finished& f = std::get<proc::Finished>(up);
    if (!f.success()) {
      const std::string text = said(f);
      return text.empty() ? std::string("开启热点失败") : "开启热点失败：" + text;
    }
  }
  return read(true);
}

// The outcome is ignored; stopping reports nothing, even when no hotspot was up.
void NmcliHotspot::stop_hotspot() { (void)call({"connection", "down", "Hotspot"}); }

}  // namespace zelto::platform::linux_desktop
