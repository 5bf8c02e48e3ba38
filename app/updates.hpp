#pragma once
// Where the self-update's commands run: each on a thread of its own rather
// than on a pool, so that an update server that never finishes holds up
// nothing else. Checks run one after
// another on one thread, an install on another, one install at a time; the
// program's quit kills a running curl instead of waiting for its download.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/ipc/call.hpp"
#include "core/proc/child.hpp"
#include "core/rt/net.hpp"
#include "core/update/self_update.hpp"

namespace zelto::app {

class App;

// The answer to an install while another one runs.
inline constexpr const char* INSTALL_BUSY = "正在安装更新，请等待当前安装结束";
// The answer to a command after the quit began.
inline constexpr const char* UPDATES_STOPPED = "程序正在退出";

class UpdateHost {
 public:
  UpdateHost() = default;
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // The download limits of every install (tests shorten them).
  update::DownloadLimits limits;
  // Handed to every curl run: stop() ends them.
  const std::shared_ptr<proc::Stopper> stopper = std::make_shared<proc::Stopper>();

  // Kills the running curl and waits for the threads: the running command
  // and those queued behind it end with their errors at once. Later commands
  // are refused. Any thread but the update threads; more than once is fine.
  void stop();

  enum class Lane { check, install };
  // The executor of a lane's thread, started on first use; none after stop().
  std::optional<rt::Executor> lane(Lane which);
  // Whether an install runs: claimed by the command, released by its thread.
  const std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);

 private:
  std::mutex m_;
  bool stopped_ = false;
  std::unique_ptr<net::thread_pool> checks_;
  std::unique_ptr<net::thread_pool> installs_;
};

// The update client's options for this program: the server (ZELTO_API_BASE),
// its trust (CURL_CA_BUNDLE), the temporary folder, the download limits, the
// stopper of the quit, the "updateProgress" event and app.log for curl's own
// words.
update::Options update_options(App& app);

// Runs `job` on the check thread and answers with its outcome: the update
// check and everything else that reads the manifest (the app's download QR
// code), so that none of them waits on the UI thread or on the blocking pool.
net::awaitable<ipc::Outcome> run_update_check(std::shared_ptr<UpdateHost> host, std::function<ipc::Outcome()> job);
// Runs `job` on the install thread, or answers INSTALL_BUSY at once while
// another install runs.
net::awaitable<ipc::Outcome> run_update_install(std::shared_ptr<UpdateHost> host, std::function<ipc::Outcome()> job);

}  // namespace zelto::app
