/*
 * Connects adb to the given address, starts the daemon with start_phone_service and disconnects,
 * reporting each step through line.
 */
#include "core/adb/wake.hpp"

#include "core/adb/service.hpp"
#include "core/adb/tool_paths.hpp"
#include "core/util/text.hpp"

namespace zelto::adb {

void wake_worker(const std::string& addr, const std::optional<std::string>& adb_path, const program::EnvLookup& env,
                 const std::function<void(const std::string&)>& line) {
  line("[wake] " + addr);
  auto adb = locate_adb(adb_path, env);
  if (!adb) return line("[wake] no adb");
  AdbResult connect = run_adb(*adb, {"connect", addr});
  // A run that succeeds without "connected" in its output reports that output trimmed; a failed
  // run reports its error as it is.
  if (!connect.ok || connect.text.find("connected") == std::string::npos) {
    return line("[wake] adb connect " + addr + " failed: " +
                (connect.ok ? text::trim_white_space(connect.text) : connect.text));
  }
  AdbResult started = start_phone_service(*adb, addr);
  line("[wake] start daemon on " + addr + ": " + result_mark(started));
  // Runs whatever start_phone_service returned; the disconnect's own result is ignored.
  run_adb(*adb, {"disconnect", addr});
}

}  // namespace zelto::adb
