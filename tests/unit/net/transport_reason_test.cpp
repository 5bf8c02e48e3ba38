// The one vocabulary of transport failures: every code a person may meet
// names its cause in the program's words, and nothing of a tool's English
// gets through.
#include "core/net/transport_reason.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <string>

namespace zelto::transport {
namespace {

// Each row pairs a code with the exact words curl_reason must return. Codes with one cause share
// one phrase. The last three rows show that an unlisted code, the negative status of a signalled
// curl and a number beyond curl's range all fall back to the generic network-error words.
TEST(CurlReason, EachFailureHasItsWords) {
  // The numbers are curl's exit statuses as well as libcurl's codes.
  const std::pair<int, const char*> cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "无法解析服务器地址"},     // 6
      {CURLE_COULDNT_RESOLVE_PROXY, "无法解析服务器地址"},    // 5
      {CURLE_COULDNT_CONNECT, "无法连接服务器"},              // 7
      {CURLE_PROXY, "无法连接代理服务器"},                    // 97
      {CURLE_OPERATION_TIMEDOUT, "连接服务器超时"},           // 28
      {CURLE_SSL_CONNECT_ERROR, "无法建立安全连接"},          // 35
      {51, "服务器证书无法验证"},                             // older curl's certificate failure
      {CURLE_SSL_CERTPROBLEM, "无法建立安全连接"},            // 58
      {CURLE_SSL_CIPHER, "无法建立安全连接"},                 // 59
      {CURLE_PEER_FAILED_VERIFICATION, "服务器证书无法验证"},  // 60
      {CURLE_SSL_CACERT_BADFILE, "服务器证书无法验证"},       // 77
      {CURLE_SSL_ISSUER_ERROR, "服务器证书无法验证"},         // 83
      {CURLE_UNSUPPORTED_PROTOCOL, "服务器地址不是 HTTPS"},   // 1
      {CURLE_TOO_MANY_REDIRECTS, "服务器重定向次数过多"},     // 47
      {CURLE_GOT_NOTHING, "与服务器的连接中断"},              // 52
      {CURLE_RECV_ERROR, "与服务器的连接中断"},               // 56
      {CURLE_HTTP_RETURNED_ERROR, "服务器返回了错误"},        // 22
      {CURLE_FILESIZE_EXCEEDED, "服务器回复过大"},            // 63
      {CURLE_WRITE_ERROR, "网络错误"},
      {-1, "网络错误"},  // a curl ended by a signal
      {999, "网络错误"},
  };
  // Streaming the code into the failure message shows which row broke.
  for (const auto& [code, words] : cases) EXPECT_EQ(curl_reason(code), words) << code;
}

// Sweeps every code from -1 to 199, listed or not, so a code added later cannot leak a library's
// English text into what the user reads.
TEST(CurlReason, EveryCodeIsInTheProgramsWords) {
  // Whatever the code, the words hold no ASCII letter but the protocol's name.
  for (int code = -1; code < 200; ++code) {
    std::string words = curl_reason(code);
    // Only the first "HTTPS" is erased, because the unsupported-protocol phrase holds it once. Any
    // other Latin letter still fails the check.
    if (auto at = words.find("HTTPS"); at != std::string::npos) words.erase(at, 5);
    // Only bytes in A–Z and a–z count. Every byte of UTF-8 Chinese text is above 0x7F, so the
    // program's own words never match.
    const bool ascii_letter = std::any_of(words.begin(), words.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    EXPECT_FALSE(ascii_letter) << code << ": " << curl_reason(code);
  }
}

// socket_reason must give the same phrases as curl_reason for the same causes, taking codes from
// asio's socket, resolver and SSL layers and from beast's timeout and websocket errors.
TEST(SocketReason, TheSameWordsForThePushChannel) {
  namespace e = boost::asio::error;
  const auto tls = [](int reason) {
    // ERR_PACK puts an OpenSSL reason under the SSL library, and the code is placed in asio's SSL
    // category, so the TLS rows differ only in their reason.
    return boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), e::get_ssl_category());
  };
  // Certificate-verify failures share curl's certificate phrase, while other TLS reasons get a
  // separate TLS-error phrase. A truncated TLS stream reads as the server closing, like eof and a
  // reset. An unlisted code falls back to the generic words.
  const std::pair<boost::system::error_code, const char*> cases[] = {
      {e::host_not_found, "无法解析服务器地址"},
      {e::host_not_found_try_again, "无法解析服务器地址"},
      {e::service_not_found, "无法解析服务器地址"},
      {e::connection_refused, "无法连接服务器"},
      {e::network_unreachable, "无法连接服务器"},
      {e::host_unreachable, "无法连接服务器"},
      {e::timed_out, "连接服务器超时"},
      {boost::beast::error::timeout, "连接服务器超时"},
      {tls(SSL_R_CERTIFICATE_VERIFY_FAILED), "服务器证书无法验证"},
      {tls(SSL_R_WRONG_VERSION_NUMBER), "安全连接出错"},
      {tls(SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY), "安全连接出错"},
      {boost::asio::ssl::error::stream_truncated, "服务器断开了连接"},
      {e::eof, "服务器断开了连接"},
      {e::connection_reset, "服务器断开了连接"},
      {boost::beast::websocket::error::upgrade_declined, "服务器拒绝了连接"},
      {boost::beast::websocket::error::message_too_big, "服务器发来的消息过大"},
      {boost::beast::websocket::error::bad_frame_payload, "服务器发来的数据无效"},
      {boost::beast::websocket::error::bad_opcode, "服务器发来的数据无效"},
      {e::operation_not_supported, "网络错误"},
  };
  // message() labels the failing row, because an error_code has no readable name of its own.
  for (const auto& [code, words] : cases) EXPECT_EQ(socket_reason(code), words) << code.message();
}

}  // namespace
}  // namespace zelto::transport
