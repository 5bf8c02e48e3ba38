#pragma once
// Why a request to a server got no answer, in the program's own words: the
// one vocabulary of every client of the program's servers (the relay's
// requests and push channel, the AI endpoint, the update server through the
// curl program). A page or a
// toast shows these few words; the tool's own text ("Could not resolve host:
// ...") goes to the log beside them.
#include <string>

#include <boost/system/error_code.hpp>

namespace zelto::transport {

// "无法解析服务器地址", "无法连接服务器", "连接服务器超时", "服务器证书无法验证",
// "无法建立安全连接", ... for a libcurl result code, which is also the exit
// status of the curl program; "网络错误" for a code without words of its own.
std::string curl_reason(int curl_code);

// The same words for a socket, TLS or WebSocket error of Boost (the relay's
// push channel): "无法解析服务器地址", "无法连接服务器", "连接服务器超时",
// "服务器证书无法验证", "安全连接出错", "服务器断开了连接", "服务器拒绝了连接"
// (the WebSocket handshake), "服务器发来的数据无效", "服务器发来的消息过大", else
// "网络错误".
std::string socket_reason(const boost::system::error_code& error);

}  // namespace zelto::transport
