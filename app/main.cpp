// The Zelto program: prepares the process, makes sure it is the only running
// instance (a later launch hands its arguments over and ends), builds the
// desktop shell and runs its loop until it is asked to stop. Without a display
// it runs headless: engine, send queue and page host, no windows.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "app/app.hpp"
#include "app/commands/phone_setup_commands.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "app/files/file_desk.hpp"
#include "app/launch.hpp"
#include "app/program_start.hpp"
#include "app/setup.hpp"
#include "app/wiring.hpp"
#include "core/engine/session.hpp"
#include "core/program/app_log.hpp"
#include "core/program/data_dir.hpp"
#include "core/program/panic_log.hpp"
#include "core/program/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/update/leftover.hpp"
#include "platform/linux/desktop.hpp"
#include "platform/linux/instance_guard.hpp"
#include "platform/linux/nmcli_hotspot.hpp"
#include "platform/linux/ui_loop.hpp"
#include "platform/linux/x11_clipboard.hpp"

using namespace zelto;
namespace desktop = zelto::platform::linux_desktop;

namespace {

// Stop signals end the run the same way whichever thread the kernel hands
// them to: threads that libraries start before main (JavaScriptCore's) keep
// their own signal masks, so masking cannot steer the signal to one thread.
// The handler only writes the signal's number into a pipe that one thread reads.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal_number) {
  const int saved = errno;
  const unsigned char n = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &n, 1);
  errno = saved;
}

void install_stop_handler() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) program::fatal_panic("cannot make the stop signal pipe");
  // A full pipe means a stop is already on its way.
  ::fcntl(stop_pipe[1], F_SETFL, ::fcntl(stop_pipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

// The first stop signal asks the loop to end; later ones change nothing.
int wait_for_stop_signal() {
  unsigned char n = 0;
  while (true) {
    const ssize_t got = ::read(stop_pipe[0], &n, 1);
    if (got == 1) return n;
    if (got < 0 && errno == EINTR) continue;
    return 0;
  }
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

std::string working_folder() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

[[noreturn]] void failed_to_build(const std::string& reason) {
  const std::string message = "failed to build app: " + reason;
  program::stderr_line("[app] " + message);
  program::fatal_panic(message);
}

// App when a thread still held it at quit: never destroyed (reachable, so
// no leak report either).
const std::shared_ptr<app::App>* kept_app = nullptr;

}  // namespace

int main() {
  // A closed standard-error pipe must not end the program when a log line is echoed.
  std::signal(SIGPIPE, SIG_IGN);
  // A command line the program does not understand, then --help and
  // --version, are answered before anything starts or a running instance is
  // reached.
  const std::vector<std::string> args = program::process_args();
  if (const std::optional<std::string> refusal = app::command_line_refusal(args)) {
    program::stderr_line(*refusal);
    return app::USAGE_ERROR_STATUS;
  }
  if (const app::InfoRequest info = app::info_request(args); info != app::InfoRequest::none) {
    const std::string text = info == app::InfoRequest::usage ? app::usage_text() : app::version_text();
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
  }
  raise_descriptor_limit();

  // Before anything can fail: the panic log, the leftover of an earlier
  // update, the folder the command line is relative to.
  std::optional<std::filesystem::path> exe = program::current_exe();
  program::install_panic_hook(program::panic_log_path(exe, [] { return program::data_dir(); }));
  update::remove_update_leftover(exe);
  const std::string cwd = working_folder();
  const program::EnvLookup env = program::process_env();

  // The single-instance guard, before any folder, display or engine: a later
  // launch hands its arguments to the running instance and ends here,
  // having made nothing in its data folder.
  desktop::AcquiredGuard acquired;
  try {
    acquired = desktop::acquire_instance_guard(desktop::instance_places(env), desktop::private_folder_parent(env));
  } catch (const std::exception& e) {
    failed_to_build(e.what());
  }
  std::unique_ptr<desktop::InstanceGuard> guard = std::move(acquired.guard);
  const std::filesystem::path guard_dir = acquired.dir;
  if (!guard) {
    std::string error;
    std::unique_ptr<desktop::InstanceLink> link = desktop::InstanceLink::reach(guard_dir, {}, error);
    if (!link) {
      program::stderr_line("[app] " + app::unreachable_instance_text(error));
      return 1;
    }
    // Reached: what the guard folder says is the running instance's own.
    if (auto refusal =
            app::other_data_folder_refusal(args, env, cwd, desktop::published_data_folder(guard_dir))) {
      program::stderr_line("[app] " + *refusal);
      return 1;
    }
    desktop::LaunchMessage message{cwd.empty() ? std::string(".") : cwd, args};
    if (auto failed = link->hand_over(message)) {
      program::stderr_line("[app] " + app::unreachable_instance_text(*failed));
      return 1;
    }
    return 0;
  }
  // In a private folder no later launch finds this run, and this run finds
  // no earlier one: a Zelto answering on the engine's port is one it cannot
  // reach, and this run ends before it makes anything in a data folder.
  if (!acquired.reachable) {
    const std::uint16_t port = app::engine_port(env);
    if (app::zelto_answers_on(port)) {
      program::stderr_line("[app] " + app::unreachable_instance_text("端口 " + std::to_string(port) +
                                                                       " 上的 Zelto 没有可以找到的实例文件夹：" +
                                                                       acquired.refused.value_or("")));
      return 1;
    }
  }

  // This run is the instance: the web views' folder in its data folder (made
  // here first when --data names a new one), and the data folder published
  // beside the socket before it listens.
  const std::filesystem::path web_data = app::prepare_web_data_folder();
  if (acquired.refused) {
    program::app_log("[app] refused the instance folder: " + *acquired.refused +
                     (acquired.reachable ? "; this run and later launches use " + guard_dir.string()
                                         : "; this run uses the private folder " + guard_dir.string() +
                                               ", where a later launch does not find it"));
  }
  if (acquired.reachable) {
    try {
      desktop::publish_data_folder(guard_dir, program::data_dir());
    } catch (const std::exception& e) {
      program::app_log(std::string("[app] ") + e.what());
    }
  }

  // From here on a stop signal is a clean quit (a later launch above simply
  // ends by it, as any short command does).
  install_stop_handler();

  // The desktop: the UI loop and, with a display, windows, tray, shortcuts and dialogs.
  platform::Desktop desk = desktop::make_linux_desktop({.web_data_folder = web_data.string()});

  rt::Runtime runtime;
  runtime.start();

  auto app = std::make_shared<app::App>(desk, runtime);
  app->guard_dir = guard_dir;
  app->files = app::make_linux_file_desk(program::process_env(), &runtime.outside());
  app->engine_start.clipboard = platform::clipboard_starter_from_env();
  desktop::NmcliOptions nmcli;
  nmcli.stop = app->child_stop;  // a call under way ends at quit
  app->hotspot = std::make_shared<desktop::NmcliHotspot>(std::move(nmcli));
  app::wire_services(*app);
  app::register_commands(*app);
  app::install_window_handlers(app);
  app::install_tray_handlers(app);

  std::thread([ui = desk.ui] {
    const int signal_number = wait_for_stop_signal();
    if (signal_number == 0) return;
    program::app_log("[app] stopping on signal " + std::to_string(signal_number));
    ui->quit(0);
  }).detach();

  // The set-up step runs first on the loop; later launches queue behind it.
  desk.ui->post([app, args, cwd] {
    std::optional<std::string> error;
    try {
      error = app::setup_app(app, args, cwd);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      program::stderr_line("[app] " + *error);
      program::fatal_panic(*error);
    }
  });
  // A private folder has no one to listen to: no later launch finds it.
  if (acquired.reachable) {
    try {
      std::weak_ptr<app::App> weak = app;
      guard->serve([weak](desktop::LaunchMessage message) {
        if (auto a = weak.lock())
          a->post_ui([weak, message = std::move(message)] {
            if (auto a = weak.lock()) app::on_second_instance(a, message.args, message.cwd);
          });
      });
    } catch (const std::exception& e) {
      failed_to_build(e.what());
    }
  }

  const int status = desk.ui->run();
  // A download still running is killed, not waited for; its folder goes.
  app->updates->stop();
  // Its thread emits through the bridge, which goes with the runtime.
  app->address_watch.reset();
  // Every adb run ends now (a hung one too) and a set-up flow is cancelled,
  // so that the threads that hold App for them let go of it.
  app::end_phone_work(*app);
  // Outside jobs and threads of their own reach App only through its holds:
  // none is given from now on, and those under way are waited for a while.
  // App must go here, on this thread, before the runtime, never on one of
  // theirs after main has returned: should one still hold it, App is kept
  // for the rest of the process instead.
  if (!app::close_app_holds(*app->holds, std::chrono::seconds(3))) kept_app = new std::shared_ptr<app::App>(app);
  // A paste under way ends its key presses first: a Control key left down
  // would stay down in the other program.
  app::wait_quick_threads(*app->quick, std::chrono::seconds(3));
  // Files still being received are deleted as when their sessions end, so
  // that no cut-off file stays under its final name.
  if (app->engine) shutdown_sessions(*app->engine, std::chrono::seconds(2));
  guard.reset();
  runtime.stop();
  runtime.join();
  return status;
}
