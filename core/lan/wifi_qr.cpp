/*
 * Builds the QR joining text by backslash-escaping the SSID and passphrase and placing them in
 * fixed WPA fields.
 */
#include "core/lan/wifi_qr.hpp"

namespace zelto::lan {

std::string wifi_qr_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string wifi_qr_text(std::string_view ssid, std::string_view passphrase) {
  return "WIFI:T:WPA;S:" + wifi_qr_escape(ssid) + ";P:" + wifi_qr_escape(passphrase) + ";;";
}

}  // namespace zelto::lan
