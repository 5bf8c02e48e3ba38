#pragma once
// The runtime's view of Boost.Asio: one alias and the executor type every task uses.
#include <boost/asio.hpp>

#include <chrono>

namespace zelto {
namespace net = boost::asio;
}

namespace zelto::rt {

using Executor = net::any_io_executor;
// Time limits are steady-clock durations; millisecond literals convert implicitly.
using Duration = std::chrono::steady_clock::duration;

}  // namespace zelto::rt
