// The Zelto program: prepares the process, loads the send queue, starts the
// engine and runs until it is asked to stop. Windows, tray and pages come with
// the desktop shell; until then the program runs without them, also on a
// machine with no display.
#include <csignal>
#include <cstdlib>
#include <string>

#include <pthread.h>
#include <sys/resource.h>

#include "core/engine/engine.hpp"
#include "core/engine/session.hpp"
#include "core/files/send_queue.hpp"
#include "core/files/send_queue_worker.hpp"
#include "core/rt/runtime.hpp"
#include "core/shell/app_log.hpp"
#include "core/shell/data_dir.hpp"
#include "core/shell/event_consumer.hpp"
#include "core/shell/panic_log.hpp"
#include "core/shell/process.hpp"
#include "core/shell/program_start.hpp"
#include "core/shell/start_engine.hpp"
#include "core/util/text.hpp"

using namespace zelto;

namespace {

constexpr std::uint16_t LAN_PORT = 53317;

// Blocks the stop signals in every thread (they are inherited), so that only
// the main thread receives them through sigwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Deep folder copies and many transfers at once hold many descriptors; the
// soft limit is often far below what the system allows.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main() {
  // A closed standard-error pipe must not end the program when a log line is echoed.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop = block_stop_signals();
  raise_descriptor_limit();

  std::optional<std::filesystem::path> exe = shell::current_exe();
  shell::install_panic_hook(shell::panic_log_path(exe, [] { return shell::data_dir(); }));
  shell::prepare_webview2_folder();
  std::vector<std::string> args = shell::process_args();
  shell::remove_update_leftover(exe);

  std::string listed = "[";
  for (std::size_t i = 0; i < args.size(); ++i) listed += (i ? ", " : "") + text::debug_quoted(args[i]);
  shell::stderr_line("[app] args " + listed + "] first=true");

  const std::filesystem::path data = shell::data_dir();
  std::shared_ptr<files::SendQueue> queue = files::load_send_queue(data);

  rt::Runtime runtime;
  runtime.start();

  shell::StartOptions options;
  options.engine.data_dir = data;
  options.engine.port = LAN_PORT;
  options.queue = queue;
  shell::Started started;
  try {
    started = shell::start_engine(runtime, std::move(options));
  } catch (const std::exception& e) {
    std::string message = "无法启动：" + full_error_text(e) + "（端口 " + std::to_string(LAN_PORT) + " 是否被占用？）";
    shell::stderr_line("[app] " + message);
    shell::fatal_panic(message);
  }
  std::shared_ptr<Engine> engine = started.engine;
  shell::app_log("[app] engine started, port " + std::to_string(engine->port));
  shell::print_pair_uri_if_asked(shell::process_env(), [engine] { return pairing_uri(*engine); });
  files::spawn_drain(runtime.executor(), queue, started.queue_engine, std::nullopt);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  shell::app_log("[app] stopping on signal " + std::to_string(signal_number));
  // Files still being received are deleted as when their sessions end, so
  // that no cut-off file stays under its final name.
  shutdown_sessions(*engine, std::chrono::seconds(2));
  runtime.stop();
  runtime.join();
  return 0;
}
