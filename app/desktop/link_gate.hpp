#pragma once
// The phone's requests to open a link on this PC. A paired phone may ask as
// often as it likes, and every link opened starts a program and reaches the
// user's browser, with the user's cookies, inside this machine's network.
// So a link is opened only when:
//   - no opener started for an earlier link is still running (one at a time;
//     an opener that runs on for `opener_hold` no longer holds the next one
//     back: xdg-open may stay with a browser it started);
//   - the same device had no link in the last `per_device` period;
//   - its host is not this machine or its link: loopback (127.0.0.0/8, ::1,
//     localhost names, this machine's own name), link-local (169.254.0.0/16,
//     fe80::/10) or unspecified (0.0.0.0/8, ::), in any spelling a browser
//     reads as one of them (numeric forms such as 2130706433 or 0x7f.1,
//     IPv4-mapped IPv6, percent-escapes, full-width characters).
// Links over the first two limits are dropped and counted in one log line per
// period; a refused host is logged with its link. The opener gets the link as
// one argument, never through a shell.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/clock.hpp"
#include "core/rt/counted_line.hpp"
#include "platform/files.hpp"

namespace zelto::app {

// Why a link must not be opened for a phone ("a loopback host", ...); none
// when its host may be opened.
std::optional<std::string> link_host_refusal(std::string_view url);

struct LinkLimits {
  std::chrono::milliseconds per_device{std::chrono::seconds(1)};
  std::chrono::milliseconds opener_hold{std::chrono::seconds(10)};
  std::chrono::milliseconds report_period{std::chrono::seconds(10)};
};

class LinkGate : public std::enable_shared_from_this<LinkGate> {
 public:
  // Starts the opener for the link and arranges for `ended` to be called
  // once when it has ended (any thread). False when it could not start.
  using Start = std::function<bool(const std::string& url, std::function<void()> ended)>;
  using Log = std::function<void(std::string_view line)>;
  // Calls fn once after the delay, on any thread.
  using Later = std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> fn)>;

  struct Options {
    LinkLimits limits{};
    Start start{};
    Log log{};
    Later later{};
    std::shared_ptr<const rt::SteadyClock> clock = std::make_shared<rt::RealSteadyClock>();
  };

  enum class Outcome { opened, dropped, refused, failed };

  static std::shared_ptr<LinkGate> make(Options options);

  // A link that `device` asked this PC to open. Never blocks on the opener.
  Outcome open(const std::string& device, const std::string& url);
  // Whether an opener counts as running now.
  bool opener_running() const;

  explicit LinkGate(Options options);

 private:
  void count_drop();
  void report_due();
  void log_drops(std::uint64_t count);
  void opener_ended(std::uint64_t generation);

  const Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_link_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point started_{};
  rt::CountedLine drops_;
};

// The gate's way to open: the desktop's opener (Opener::open_url), which
// reports the end of the program it started.
LinkGate::Start opener_start(std::shared_ptr<platform::Opener> opener);
// opener_start over this desktop's opener: xdg-open (or `program`).
LinkGate::Start xdg_open_starter(std::string program = "xdg-open");

}  // namespace zelto::app
