/*
 * Turns libcurl result codes and Boost error codes into the program's short user-facing texts.
 * curl_reason is a plain switch whose grouped cases share one text. socket_reason checks the
 * error's category first (name lookup, then TLS), then compares against specific WebSocket, TLS,
 * timeout and socket errors in a fixed order, so the first match wins. Both fall back to "网络错误"
 * for anything unlisted.
 */
#include "core/net/transport_reason.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace zelto::transport {

// Any code not listed, including zero, negative or unknown values, takes the default text.
std::string curl_reason(int curl_code) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "无法解析服务器地址";
    case CURLE_COULDNT_CONNECT:
      return "无法连接服务器";
    case CURLE_PROXY:
      return "无法连接代理服务器";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接服务器超时";
    // The server's certificate (51 is the number curl gave this failure
    // before 7.62; the curl program of older systems still exits with it).
    case 51:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "服务器证书无法验证";
    // The TLS handshake and this side's TLS set-up.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "无法建立安全连接";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "服务器地址不是 HTTPS";
    case CURLE_TOO_MANY_REDIRECTS:
      return "服务器重定向次数过多";
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "与服务器的连接中断";
    case CURLE_HTTP_RETURNED_ERROR:
      return "服务器返回了错误";
    case CURLE_FILESIZE_EXCEEDED:
      return "服务器回复过大";
    default:
      return "网络错误";
  }
}

std::string socket_reason(const boost::system::error_code& error) {
  namespace asio_error = boost::asio::error;
  // Every value in the netdb or addrinfo category counts as a lookup failure, whatever its number.
  if (error.category() == asio_error::get_netdb_category() || error.category() == asio_error::get_addrinfo_category())
    return "无法解析服务器地址";
  if (error.category() == asio_error::get_ssl_category()) {
    // OpenSSL's packed code: the library and its reason.
    const auto code = static_cast<unsigned long>(error.value());
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      return "服务器证书无法验证";
    // In the handshake or on a connection that was up.
    return "安全连接出错";
  }
  namespace ws = boost::beast::websocket;
  // Comparing with a condition matches every error code that maps to it, not one exact value.
  if (error == ws::condition::handshake_failed) return "服务器拒绝了连接";
  if (error == ws::error::message_too_big || error == ws::error::buffer_overflow) return "服务器发来的消息过大";
  if (error == ws::condition::protocol_violation) return "服务器发来的数据无效";
  // A TLS stream cut off without a proper close gets the same words as a plain end of stream
  // below.
  if (error == boost::asio::ssl::error::stream_truncated) return "服务器断开了连接";
  // Beast's own timeout and the socket-level timeout read the same to the user.
  if (error == boost::beast::error::timeout || error == asio_error::timed_out) return "连接服务器超时";
  if (error == asio_error::connection_refused || error == asio_error::host_unreachable ||
      error == asio_error::network_unreachable || error == asio_error::network_down)
    return "无法连接服务器";
  if (error == asio_error::eof || error == asio_error::connection_reset || error == asio_error::connection_aborted ||
      error == asio_error::broken_pipe)
    return "服务器断开了连接";
  return "网络错误";
}

}  // namespace zelto::transport
