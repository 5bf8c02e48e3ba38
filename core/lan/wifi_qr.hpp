#pragma once
// The Wi-Fi joining text a phone's camera reads from a QR code.
#include <string>
#include <string_view>

namespace zelto::lan {

// A backslash before every "\", ";", ",", ":" and double quote; everything
// else, non-ASCII included, as it is.
std::string wifi_qr_escape(std::string_view text);

// "WIFI:T:WPA;S:<ssid>;P:<passphrase>;;" with both escaped.
std::string wifi_qr_text(std::string_view ssid, std::string_view passphrase);

}  // namespace zelto::lan
