#pragma once
// The runtime's view of Boost.Asio: one alias and the executor type every task uses.
#include <fcntl.h>

#include <boost/asio.hpp>

#include <chrono>

namespace zelto {
namespace net = boost::asio;
}

namespace zelto::rt {

using Executor = net::any_io_executor;
// Time limits are steady-clock durations; millisecond literals convert implicitly.
using Duration = std::chrono::steady_clock::duration;

// Asio opens and accepts sockets without close-on-exec. A program started
// later (a web view's process, the application opening a file) would inherit
// them: a listening port stays taken after this process ends, and a closed
// connection stays open to the peer.
template <class Socket>
void close_on_exec(Socket& socket) {
  if (socket.is_open()) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace zelto::rt
