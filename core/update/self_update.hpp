#pragma once
// The self-update: the manifest of the relay service's update endpoint, the
// version order, the proxy candidates, Debian's curl run by argument vector
// (HTTPS only, redirects included), the download into a private folder, the
// digest check, the atomic swap of the executable and the restart waiter.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/json/reader.hpp"
#include "core/proc/child.hpp"
#include "core/program/process.hpp"

namespace zelto::update {

// The platform this build installs: never another system's executable.
inline constexpr std::string_view UPDATE_PLATFORM = "linux";
// Most bytes of curl's answer that are read.
inline constexpr std::size_t MANIFEST_LIMIT = 1 << 20;

// Every run of ASCII digits as an unsigned 32-bit number (runs too large are
// left out); other characters only separate. "v1.2-beta3" -> [1, 2, 3].
std::vector<std::uint32_t> version_runs(std::string_view version);
// Semantic-version order: the release numbers (the dotted digits from the
// first digit on) compare one by one, missing ones and trailing zeros counting
// as 0 (0.6.14.0 == 0.6.14); build metadata after '+' is ignored; anything
// else after the numbers ("-rc1", "beta2") is a pre-release, below its
// release and ordered among its kind by dot-separated identifiers (numbers
// numerically and below words, words in ASCII order). Negative, zero or
// positive as a is below, equal to or above b.
int version_compare(std::string_view a, std::string_view b);
// a > b in that order.
bool version_newer(std::string_view a, std::string_view b);

// A proxy address, or none for a direct connection.
using ProxyCandidate = std::optional<std::string>;
// The proxy server text as a list: per-protocol "https=...;http=...;socks=..."
// (https first, then http, then socks), or a single server (used as is when it
// holds "://", else with "http://" in front). Empty: direct only. A proxy is
// followed by the direct try.
std::vector<ProxyCandidate> proxy_candidates_from(std::string_view server);
// From the first set of https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY,
// all_proxy, ALL_PROXY (an empty value does not count).
std::vector<ProxyCandidate> proxy_candidates(const program::EnvLookup& env);

// The last "content-length" header value of curl's header output; 0 without one.
std::uint64_t content_length(std::string_view headers);

// How long and how large a download may be. The executable is a few dozen
// MiB: the cap leaves it room to grow many times over and still keeps a
// server that sends without end from filling the temporary folder's disk
// (often a RAM-backed one). The time limit lets such an executable arrive
// over a slow line (about 30 KB/s); the speed floor ends a transfer that has
// all but stopped long before that.
struct DownloadLimits {
  // The whole download, through every proxy candidate.
  std::chrono::milliseconds total{std::chrono::minutes(30)};
  // curl gives up when fewer than `low_speed_bytes` per second arrive for
  // `low_speed_time` (whole seconds).
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // The most bytes downloaded, whatever the manifest's "size" says.
  std::uint64_t size_cap = std::uint64_t(512) << 20;
};

struct Options {
  std::string api_base;      // the relay base ("https://...")
  program::EnvLookup env;      // proxy variables; the process environment when empty
  std::string curl = "curl"; // looked up on PATH
  // Environment changes for every curl run (tests: PATH, CURL_CA_BUNDLE).
  std::vector<std::pair<std::string, std::optional<std::string>>> curl_env;
  // The executable to replace; the running one when empty.
  std::optional<std::filesystem::path> exe;
  // Where the private download folder is made: $TMPDIR, else /tmp, when empty.
  std::optional<std::filesystem::path> temp_base;
  // Progress of the download: bytes so far and the announced size (0: none).
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::chrono::milliseconds progress_period{250};
  // The final rename of the swap (tests refuse it; the suite runs as root).
  std::function<int(const char* from, const char* to)> rename;
  DownloadLimits limits;
  // Ends a running curl from another thread (the program's quit): the
  // command then fails at once and its download folder is removed.
  std::shared_ptr<proc::Stopper> stop;
  // Where curl's own words go when a run fails (app.log): the error texts
  // say why in the program's words only.
  std::function<void(std::string_view line)> log;
};

// The base of the update service: ZELTO_API_BASE when set and not empty,
// else the program constant.
std::string api_base(const program::EnvLookup& env);

// A value, or the error text that answers the command.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
  static Result fail(std::string text) { return Result{std::nullopt, std::move(text)}; }
};

// The answer to a curl that is not there.
inline constexpr std::string_view CURL_MISSING = "找不到 curl。请安装 Debian 软件包 curl（sudo apt install curl）";

// Why a curl run failed, in the program's words: CURL_MISSING, "无法启动 curl",
// "服务器返回 HTTP {status}" for an HTTP error (curl's -f), else
// transport::curl_reason of its exit status ("无法解析服务器地址", "连接服务器超时",
// ...). `err` is curl's error output.
std::string curl_failure_text(const proc::Finished& finished);
std::string curl_start_failure_text(const proc::StartError& error);

// curl's standard output, or the error text (curl_failure_text of the last
// candidate); curl's own error output goes to Options::log. The output is
// read up to MANIFEST_LIMIT bytes; `cut` is set when there was more.
struct CurlOutput {
  std::string out;
  bool cut = false;
};
Result<CurlOutput> run_curl(const std::vector<std::string>& args, const Options& opts);

// The "data" member of the manifest, or "无法连接更新服务器：…",
// "更新清单格式错误：…", "更新清单缺少 data".
Result<json::Value> fetch_update_manifest(const Options& opts);

// {"current", "latest", "newer"} or the error text. `latest` is the server's
// text as a person may read it: cleaned and capped as every text from outside
// (core/util/clean_text.hpp), and compared in that form.
Result<json::Value> check_update(const Options& opts);

// The manifest's "page" when a phone may be sent there by a QR code: an
// https:// address of at most 1,000 bytes with no white space, control or
// bidi character; none otherwise.
std::optional<std::string> download_page(const json::Value& data);

// What a successful install leaves: the replaced executable; the old one is
// its leftover ("<name>.old").
struct Installed {
  std::filesystem::path exe;
};
// Downloads, checks and swaps; the error texts of the table. `version` is
// what check_update answered: the manifest's version in its cleaned form.
// Only a version newer than the running one is installed ("请求的版本不比当前版本新（当前 vX）").
// Nothing is installed before the digest matches; the download folder is
// always removed. A manifest "size" (an unsigned integer) over the cap is
// refused before anything is fetched, with "下载失败：文件大小超出上限（cap 字节）".
// The download stays within `opts.limits`: past the manifest's "size" (when
// there is one) or else the cap it fails with
// "下载失败：文件大小超出上限（N 字节）", past the total time or too slow
// with "下载失败：下载超时", another failure of curl with curl_failure_text
// after "下载失败：", stopped with "下载失败：已取消".
Result<Installed> install_update(const std::string& version, const Options& opts);

// Replaces `exe` by the bytes of `source` atomically: the new file is written
// beside it (exclusive create, flushed, with the old file's mode), the old one
// hard-linked as "<name>.old", then the new one renamed over `exe`. On failure
// `exe` is as it was. Error texts "无法写入新版本：…" / "无法替换程序文件：…".
std::optional<std::string> swap_executable(const std::filesystem::path& source, const std::filesystem::path& exe,
                                           const std::function<int(const char*, const char*)>& rename);

// Starts the restart waiter: a detached shell with a fixed script that waits
// (at most 20 s) until process `pid` has ended and then runs `exe` with
// `args`. Paths and the id travel as arguments, never inside the script.
// Throws proc::StartError.
pid_t start_restart_waiter(pid_t pid, const std::filesystem::path& exe, const std::vector<std::string>& args);

// The arguments the restarted program gets: "--data <dir>" when this run had
// a --data argument with a value (data_argument).
std::vector<std::string> restart_arguments(const std::vector<std::string>& process_args);

}  // namespace zelto::update
