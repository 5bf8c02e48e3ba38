#pragma once
// Frame readers and writers on blocking file descriptors with time limits, for
// ordinary threads: the LAN probe, the command-line test peer and test peers.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/protocol/frame.hpp"

namespace zelto::proto::blocking {

using Millis = std::chrono::milliseconds;

// Thrown when a time limit runs out; its text is "timed out".
class TimedOut : public Error {
 public:
  TimedOut() : Error("timed out") {}
};

// Opens a TCP connection to host:port (numeric IPv4 or IPv6 address, or a name),
// giving up after `timeout`. Returns the connected descriptor. A `source`
// (numeric IPv4) is the local address the connection comes from.
int connect_tcp(const std::string& host, std::uint16_t port, Millis timeout, const std::string& source = {});

// Each call completes within `timeout` or throws TimedOut.
void read_exact(int fd, std::uint8_t* data, std::size_t n, Millis timeout, bool in_body);
void write_all(int fd, const std::uint8_t* data, std::size_t n, Millis timeout);

json::Value read_plain_frame(int fd, Millis timeout, std::uint32_t limit = MAX_PLAIN_FRAME);
void write_plain_frame(int fd, const json::Value& v, Millis timeout);
WireMessage read_frame(int fd, SealedDirection& dir, Millis timeout);
void write_frame(int fd, SealedDirection& dir, const WireMessage& m, Millis timeout);

}  // namespace zelto::proto::blocking
