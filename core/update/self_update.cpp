/*
 * Checks for and installs program updates by running curl. fetch_update_manifest reads the
 * server's JSON manifest, check_update compares its version with the running one, and
 * install_update checks the requested version, address, digest and size before downloading. Every
 * curl run goes through proxy_candidates, which tries the environment's proxy and then a direct
 * connection. The download lands in a private temporary folder and is checked against the
 * manifest's SHA-256. swap_executable then puts it in the executable's place, keeping the old file
 * under its leftover name, and start_restart_waiter runs the new program once the old process has
 * ended.
 */
#include "core/update/self_update.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto/hash.hpp"
#include "core/net/transport_reason.hpp"
#include "core/proc/child.hpp"
#include "core/program/data_dir.hpp"
#include "core/program/product.hpp"
#include "core/update/leftover.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/os_error.hpp"
#include "core/util/text.hpp"

namespace zelto::update {

namespace fs = std::filesystem;

namespace {

// Strips ASCII white space from both ends; an empty or all-blank input gives an empty string.
std::string trim_ascii(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// ASCII-only case-insensitive equality, used for header names and proxy keys.
bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// The arguments that go before the caller's on every curl run: the candidate's
// proxy (or no proxy at all, whatever the environment says), failure on HTTP
// errors, quiet with errors shown, HTTPS only, also after a redirect.
std::vector<std::string> curl_prefix(const ProxyCandidate& proxy) {
  std::vector<std::string> args;
  if (proxy) {
    args = {"-x", *proxy};
  } else {
    args = {"--noproxy", "*"};
  }
  for (const char* a : {"--proto", "=https", "--proto-redir", "=https"}) args.emplace_back(a);
  return args;
}

// Adds LC_ALL=C to the caller's environment entries, so curl's text, which returned_status parses,
// does not depend on the user's locale; the stop token lets a cancel end the run.
proc::Command curl_command(const Options& opts, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = opts.curl;
  cmd.args = std::move(args);
  cmd.env = opts.curl_env;
  cmd.env.emplace_back("LC_ALL", "C");
  cmd.stop = opts.stop;
  return cmd;
}

// Returned directly by run_curl and download; install_update puts "下载失败：" before it.
const char* const STOPPED = "已取消";

// curl's exit status for an HTTP error under -f, whose message names the status.
constexpr int CURL_HTTP_ERROR = 22;
// curl's exit status for a time limit: --connect-timeout, -m, and the speed floor.
constexpr int CURL_TIMED_OUT = 28;

// curl's own words of a failed run, into the log (they may carry what a
// server sent: cleaned as any text from outside).
void log_curl(const Options& opts, std::string_view what, std::string_view detail) {
  if (opts.log) opts.log("[update] " + std::string(what) + ": " + text::clean_text(detail));
}

void log_failed_run(const Options& opts, const proc::Finished& f) {
  // Logs the exit status together with curl's stderr, converted lossily to UTF-8 and trimmed.
  log_curl(opts, "curl failed (exit status " + std::to_string(f.exit_code) + ")", trim_ascii(text::utf8_lossy(f.err)));
}

// The status in curl's message of an HTTP error ("... returned error: 404").
std::optional<std::string> returned_status(std::string_view err) {
  // For "... returned error: 404 Not Found" the scan after the mark reads at most three digits and
  // gives "404"; no mark, or fewer than three digits, gives none, and a fourth digit is not looked
  // at.
  constexpr std::string_view MARK = "returned error: ";
  std::size_t at = err.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  at += MARK.size();
  std::size_t end = at;
  while (end < err.size() && end - at < 3 && err[end] >= '0' && err[end] <= '9') ++end;
  if (end - at != 3) return std::nullopt;
  return std::string(err.substr(at, 3));
}

// The environment lookup given in the options when there is one, otherwise the process's own
// environment.
program::EnvLookup env_of(const Options& opts) { return opts.env ? opts.env : program::process_env(); }

// A private folder for the download: mkdtemp makes it 0700 with a fresh name.
std::optional<fs::path> make_private_folder(const Options& opts, std::string& error) {
  // The base folder is temp_base from the options, else TMPDIR when it is non-empty and absolute,
  // else /tmp; a relative TMPDIR is ignored.
  fs::path base = "/tmp";
  if (opts.temp_base) {
    base = *opts.temp_base;
  } else if (const char* t = std::getenv("TMPDIR"); t && *t && fs::path(t).is_absolute()) {
    base = t;
  }
  // mkdtemp rewrites the six X's in place in the string's buffer, so afterwards pattern holds the
  // path it created.
  std::string pattern = (base / "zelto-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error = os_error_text(errno);
    return std::nullopt;
  }
  return fs::path(pattern);
}

// Hashes the file in 64 KiB reads. O_NOFOLLOW refuses a symbolic link at the path, and fstat
// refuses anything but a regular file. Any open, stat or read failure gives none.
std::optional<std::string> sha256_of_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than counted as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.finish_hex();
}

// Exactly 64 characters from 0-9 and a-f; upper-case letters fail, which is why install_update
// lower-cases the manifest value first.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Loops because write may take fewer bytes than asked; EINTR retries, and any other error returns
// false with errno still set for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Names the running version, so the page can show what the request was compared against.
std::string not_newer_text() {
  return "请求的版本不比当前版本新（当前 v" + std::string(program::VERSION) + "）";
}

// Used both for a manifest size claim above the cap and for a body that passes its bound.
std::string too_large_text(std::uint64_t bound) { return "文件大小超出上限（" + std::to_string(bound) + " 字节）"; }

// curl's exit code for a body announced larger than --max-filesize.
constexpr int CURL_FILESIZE_EXCEEDED = 63;

// The download into `part` through each candidate in turn until one
// succeeds; the text that follows "下载失败：" otherwise. curl's output comes
// through this program, so no more than `bound` bytes ever reach the disk,
// and the whole download, every candidate together, ends at the time limit.
// curl gets no --retry: a retried transfer would be appended to the part of
// the body that came before it.
std::optional<std::string> download(const std::string& url, const fs::path& part, std::uint64_t total,
                                    std::uint64_t bound, const Options& opts) {
  using Clock = std::chrono::steady_clock;
  const DownloadLimits& limits = opts.limits;
  // One deadline covers every candidate: each run gets only the time left, so a slow first
  // candidate shortens the direct attempt.
  const auto until = Clock::now() + limits.total;
  std::string last;
  for (const auto& candidate : proxy_candidates(env_of(opts))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // When the budget is spent before a candidate starts, the result is a timeout, even if earlier
    // candidates failed for other reasons.
    if (left <= std::chrono::milliseconds::zero()) return "下载超时";
    // O_TRUNC empties the part file for each candidate, so bytes from a failed earlier attempt are
    // not kept; O_NOFOLLOW refuses a link placed at the path.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error_text(errno);
    // Closes the part file when the iteration ends, on every path including continue and return.
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } close_part{fd};

    std::vector<std::string> args = curl_prefix(candidate);
    // -L follows redirects, which --proto-redir keeps on HTTPS, and each connection attempt is
    // limited to 15 seconds.
    for (const char* a : {"-fsSL", "--connect-timeout", "15"}) args.emplace_back(a);
    // curl gives up when it stays below low_speed_bytes per second for low_speed_time seconds (at
    // least 1). --max-filesize refuses a body announced above bound.
    args.insert(args.end(), {"--speed-limit", std::to_string(limits.low_speed_bytes), "--speed-time",
                             std::to_string(std::max<long long>(limits.low_speed_time.count(), 1)),
                             "--max-filesize", std::to_string(bound), url});
    proc::Command cmd = curl_command(opts, std::move(args));
    cmd.output_limit = MANIFEST_LIMIT;  // curl's error text
    cmd.deadline = left;
    std::uint64_t written = 0;
    bool too_large = false;
    std::optional<std::string> write_error;
    auto reported = Clock::now();
    // Progress starts at zero against the HEAD request's length, which is 0 when it is unknown.
    if (opts.progress) opts.progress(0, total);
    cmd.out_sink = [&](std::string_view piece) {
      // Written as bound - written, which cannot underflow because written never passes bound. A
      // piece that would cross the bound stops the run before any of it is written. Example: with
      // bound 100 and written 90, a 20-byte piece is refused.
      if (piece.size() > bound - written) {
        too_large = true;
        return false;
      }
      if (!write_all(fd, piece)) {
        // errno is read at once, before anything else can change it; returning false makes the run
        // stop.
        write_error = os_error_text(errno);
        return false;
      }
      written += piece.size();
      // Reports are at least progress_period apart; on success the final count is reported again.
      if (opts.progress && Clock::now() - reported >= opts.progress_period) {
        reported = Clock::now();
        opts.progress(written, total);
      }
      return true;
    };

    proc::Finished result;
    try {
      // A curl that cannot start is logged, and the next candidate is tried; its text is kept in
      // case no candidate succeeds.
      result = proc::run(cmd);
    } catch (const proc::StartError& e) {
      log_curl(opts, "curl cannot start", e.what());
      last = curl_start_failure_text(e);
      continue;
    }
    // The order picks the reported cause: a cancel first, then the size limit (ours or curl's exit
    // 63), then a write error, then the shared deadline, and only then curl's own status.
    if (result.stopped) return STOPPED;
    if (too_large || result.exit_code == CURL_FILESIZE_EXCEEDED) return too_large_text(bound);
    if (write_error) return write_error;
    if (result.timed_out) return "下载超时";
    if (result.success()) {
      if (opts.progress) opts.progress(written, total);
      return std::nullopt;
    }
    // Other failures are logged and the next candidate is tried; the text kept below is reported
    // if none succeeds.
    log_failed_run(opts, result);
    // Past a time limit of curl's own: the connection, or the speed floor.
    last = result.exit_code == CURL_TIMED_OUT ? std::string("下载超时") : curl_failure_text(result);
  }
  // The failure of the last candidate tried is the one reported.
  return last;
}

}  // namespace

// Every maximal run of ASCII digits becomes one number, and everything else is skipped; a run
// above 2^32-1 is dropped. Example: "v1.20-rc3" gives [1, 20, 3]. check_update treats an empty
// result as no published release.
std::vector<std::uint32_t> version_runs(std::string_view version) {
  std::vector<std::uint32_t> runs;
  std::size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool too_large = false;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(version[i] - '0');
      if (value > 0xFFFFFFFFull) {
        too_large = true;
        value = 0xFFFFFFFFull + 1;  // stays too large; no overflow of the 64-bit sum
      }
    }
    if (!too_large) runs.push_back(static_cast<std::uint32_t>(value));
  }
  return runs;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two runs of digits by value, whatever their length.
int compare_numbers(std::string_view a, std::string_view b) {
  // Leading zeros are removed, but one digit always stays: "007" becomes "7" and "000" becomes
  // "0". After that the shorter number is smaller, and numbers of equal length compare byte-wise,
  // which for digits is numeric order, so length never causes overflow.
  auto trim = [](std::string_view s) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  a = trim(a);
  b = trim(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The parsed form that version_compare uses; build metadata after '+' never takes part.
struct VersionParts {
  std::vector<std::string_view> release;  // without trailing zeros
  bool pre = false;                       // anything after the numbers but build metadata
  std::vector<std::string_view> pre_ids;
};

// Every dot splits and empty pieces are kept: "a..b" gives a, empty, b, and an empty text gives
// one empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Skips leading non-digits such as "v", takes the longest run of digits and dots as the release,
// and counts anything after it as a pre-release. Example: "v1.2.0-rc.1+build" drops "+build" and
// gives release [1, 2] and pre_ids [rc, 1].
VersionParts version_parts(std::string_view v) {
  VersionParts p;
  v = v.substr(0, v.find('+'));
  std::size_t i = 0;
  while (i < v.size() && !is_digit(v[i])) ++i;
  std::size_t end = i;
  while (end < v.size() && (is_digit(v[end]) || v[end] == '.')) ++end;
  // "1.2." ends its numbers at the last digit; the dot is not a pre-release.
  std::string_view numbers = v.substr(i, end - i);
  while (!numbers.empty() && numbers.back() == '.') numbers.remove_suffix(1);
  // An empty piece, as in "1..2", counts as 0.
  for (std::string_view n : split_dots(numbers)) p.release.push_back(n.empty() ? std::string_view("0") : n);
  while (!p.release.empty() && compare_numbers(p.release.back(), "0") == 0) p.release.pop_back();
  std::string_view rest = v.substr(end);
  if (!rest.empty()) {
    p.pre = true;
    // Only one leading '-' is dropped; "1.2rc1" is still a pre-release, with pre_ids [rc1].
    if (rest.front() == '-') rest.remove_prefix(1);
    p.pre_ids = split_dots(rest);
  }
  return p;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Numeric identifiers compare by value and rank below any other identifier, and all others compare
// byte-wise. Example: "2" < "10" < "alpha" < "beta"; an empty identifier counts as non-numeric.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

// Release numbers are compared first, with missing ones read as 0. On a tie, a pre-release is
// older than the plain release, then identifiers are compared in pairs, and finally the shorter
// list is older. Example: "1.2.0-rc.1" < "1.2.0-rc.2" < "1.2.0" < "1.10".
int version_compare(std::string_view a, std::string_view b) {
  const VersionParts pa = version_parts(a), pb = version_parts(b);
  const std::size_t n = std::max(pa.release.size(), pb.release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view x = i < pa.release.size() ? pa.release[i] : "0";
    const std::string_view y = i < pb.release.size() ? pb.release[i] : "0";
    if (int c = compare_numbers(x, y)) return c;
  }
  if (pa.pre != pb.pre) return pa.pre ? -1 : 1;
  for (std::size_t i = 0; i < std::min(pa.pre_ids.size(), pb.pre_ids.size()); ++i) {
    if (int c = compare_identifiers(pa.pre_ids[i], pb.pre_ids[i])) return c;
  }
  if (pa.pre_ids.size() != pb.pre_ids.size()) return pa.pre_ids.size() < pb.pre_ids.size() ? -1 : 1;
  return 0;
}

// Strictly newer: an equal version is not newer.
bool version_newer(std::string_view a, std::string_view b) { return version_compare(a, b) > 0; }

std::vector<ProxyCandidate> proxy_candidates_from(std::string_view server_text) {
  std::string server = trim_ascii(server_text);
  if (server.empty()) return {std::nullopt};
  std::optional<std::string> proxy;
  if (server.find('=') != std::string::npos) {
    std::vector<std::pair<std::string, std::string>> pieces;
    std::size_t start = 0;
    // The <= test lets a final entry without a trailing ';' be read; pieces without '=' are
    // skipped.
    while (start <= server.size()) {
      std::size_t end = server.find(';', start);
      if (end == std::string::npos) end = server.size();
      std::string piece = server.substr(start, end - start);
      if (auto eq = piece.find('='); eq != std::string::npos)
        pieces.emplace_back(trim_ascii(piece.substr(0, eq)), trim_ascii(piece.substr(eq + 1)));
      start = end + 1;
    }
    for (auto [key, prefix] : {std::pair{"https", "http://"}, std::pair{"http", "http://"},
                               std::pair{"socks", "socks5h://"}}) {
      for (const auto& [k, v] : pieces) {
        if (iequals(k, key) && !v.empty()) {
          proxy = prefix + v;
          break;
        }
      }
      if (proxy) break;
    }
  } else {
    proxy = server.find("://") != std::string::npos ? server : "http://" + server;
  }
  if (!proxy) return {std::nullopt};
  return {proxy, std::nullopt};
}

// The first non-empty variable in this order decides alone, so a set https_proxy hides http_proxy
// and all_proxy; when none is set, only a direct connection is tried.
std::vector<ProxyCandidate> proxy_candidates(const program::EnvLookup& env) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (auto v = env(name); v && !v->empty()) return proxy_candidates_from(*v);
  }
  return {std::nullopt};
}

// Reads the Content-Length lines of curl -I output, and the last valid value wins. An empty value,
// one with a non-digit, or one longer than 19 digits is skipped, so stoull cannot overflow; 0
// means unknown.
std::uint64_t content_length(std::string_view headers) {
  std::uint64_t total = 0;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    start = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(trim_ascii(line.substr(0, colon)), "content-length")) continue;
    std::string value = trim_ascii(line.substr(colon + 1));
    if (!value.empty() && value[0] == '+') value.erase(0, 1);
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) continue;
    total = std::stoull(value);
  }
  return total;
}

// ZELTO_API_BASE, when it is set and non-empty, replaces the built-in server address.
std::string api_base(const program::EnvLookup& env) {
  if (auto v = env("ZELTO_API_BASE"); v && !v->empty()) return *v;
  return std::string(program::API_BASE);
}

// For exit 22 the page shows the HTTP status taken from curl's message; otherwise, or when no
// status is found, the general reason for the exit code.
std::string curl_failure_text(const proc::Finished& finished) {
  if (finished.exit_code == CURL_HTTP_ERROR) {
    if (auto status = returned_status(finished.err)) return "服务器返回 HTTP " + *status;
  }
  return transport::curl_reason(finished.exit_code);
}

// ENOENT at start means the curl program itself was not found.
std::string curl_start_failure_text(const proc::StartError& error) {
  return error.code() == ENOENT ? std::string(CURL_MISSING) : std::string("无法启动 curl");
}

// Runs curl with the caller's arguments through each candidate until one succeeds, with output
// capped at MANIFEST_LIMIT. Unlike download, a start failure or a cancel ends the whole run at
// once, without trying the next candidate.
Result<CurlOutput> run_curl(const std::vector<std::string>& args, const Options& opts) {
  std::string last;
  for (const auto& candidate : proxy_candidates(env_of(opts))) {
    std::vector<std::string> all = curl_prefix(candidate);
    for (const char* a : {"-fsS", "--connect-timeout", "15"}) all.emplace_back(a);
    all.insert(all.end(), args.begin(), args.end());
    proc::Command cmd = curl_command(opts, std::move(all));
    cmd.output_limit = MANIFEST_LIMIT;
    proc::Finished f;
    try {
      f = proc::run(cmd);
    } catch (const proc::StartError& e) {
      log_curl(opts, "curl cannot start", e.what());
      return Result<CurlOutput>::fail(curl_start_failure_text(e));
    }
    if (f.stopped) return Result<CurlOutput>::fail(STOPPED);
    // A cut output is returned and flagged before the exit status is checked, even when curl
    // failed.
    if (f.output_cut) return Result<CurlOutput>{CurlOutput{std::move(f.out), true}, {}};
    if (f.success()) return Result<CurlOutput>{CurlOutput{std::move(f.out), false}, {}};
    log_failed_run(opts, f);
    last = curl_failure_text(f);
  }
  return Result<CurlOutput>::fail(last);
}

Result<json::Value> fetch_update_manifest(const Options& opts) {
  // -L follows redirects and -m 25 limits the whole request to 25 seconds.
  auto got = run_curl({"-L", "-m", "25", opts.api_base + "/v1/update?platform=" + std::string(UPDATE_PLATFORM)}, opts);
  if (!got.ok()) return Result<json::Value>::fail("无法连接更新服务器：" + got.error);
  if (got.value->cut)
    return Result<json::Value>::fail("更新清单格式错误：the manifest is larger than " + std::to_string(MANIFEST_LIMIT) +
                                     " bytes");
  json::Value doc;
  try {
    doc = json::parse(got.value->out);
  } catch (const json::DecodeError& e) {
    // The parser's message is cleaned before it reaches the page.
    return Result<json::Value>::fail("更新清单格式错误：" + text::clean_text(e.what()));
  }
  if (!doc.is_object() || !doc.contains("data")) return Result<json::Value>::fail("更新清单缺少 data");
  // The "data" member is returned whatever its JSON type; callers check each field themselves.
  return Result<json::Value>{doc["data"], {}};
}

Result<json::Value> check_update(const Options& opts) {
  auto manifest = fetch_update_manifest(opts);
  if (!manifest.ok()) return manifest;
  const json::Value& data = *manifest.value;
  // A missing or non-string version reads as "0.0.0", which does have digits. So only a version
  // with no digits, or whose numbers all exceed 32 bits, counts as not yet published.
  std::string latest = "0.0.0";
  if (data.is_object() && data.contains("version") && data["version"].is_string())
    latest = text::clean_text(data["version"].get_ref<const std::string&>());
  if (version_runs(latest).empty()) return Result<json::Value>::fail("服务器尚未发布桌面更新");
  json::Value answer = json::Value::object();
  answer["current"] = std::string(program::VERSION);
  answer["latest"] = latest;
  // Compared with the running version; an equal or older one gives false.
  answer["newer"] = version_newer(latest, program::VERSION);
  return Result<json::Value>{answer, {}};
}

std::optional<std::string> download_page(const json::Value& data) {
  constexpr std::size_t MOST_BYTES = 1000;
  if (!data.is_object() || !data.contains("page") || !data["page"].is_string()) return std::nullopt;
  const std::string& page = data["page"].get_ref<const std::string&>();
  if (page.size() > MOST_BYTES || !page.starts_with("https://") || page.size() == 8) return std::nullopt;
  // Cleaning leaves a text that a phone may open unchanged: no control or
  // bidi character, valid UTF-8; and an address has no white space.
  if (text::clean_text(page) != page || page.find(' ') != std::string::npos) return std::nullopt;
  return page;
}

Result<Installed> install_update(const std::string& version, const Options& opts) {
  using R = Result<Installed>;
  // Fetches the manifest again, so the version, address, digest and size checked below all come
  // from one answer.
  auto manifest = fetch_update_manifest(opts);
  if (!manifest.ok()) return R::fail(manifest.error);
  const json::Value& data = *manifest.value;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!data.is_object() || !data.contains(key) || !data[key].is_string()) return std::nullopt;
    return data[key].get<std::string>();
  };
  auto v = text_of("version");
  // The manifest must name exactly the version the caller asked for, after cleaning.
  if (!v || text::clean_text(*v) != version) return R::fail("请求的版本不是当前桌面发布版本");
  // Only a version above the running one is installed: a manifest that names
  // this release or an older one is refused. The manifest is not signed, so
  // this does not stop whoever answers for the server from offering an old
  // build under a higher number.
  if (!version_newer(version, program::VERSION)) return R::fail(not_newer_text());
  auto url = text_of("url");
  if (!url || url->size() < 8 || url->compare(0, 8, "https://") != 0) return R::fail("更新清单缺少下载地址");
  auto sha = text_of("sha256");
  // The digest is lower-cased before the check, so an upper-case hex value in the manifest is
  // accepted.
  std::string want = sha ? text::ascii_lower(*sha) : "";
  if (!is_lower_hex64(want)) return R::fail("更新清单缺少 SHA-256");
  // An address ending in '/' has no file name and is refused; the scheme's slashes mean rfind
  // always finds one.
  if (url->substr(url->rfind('/') + 1).empty()) return R::fail("下载地址无效");

  // The manifest's size bounds the download, itself within the cap: a claim
  // over it is refused before anything is fetched or written.
  std::uint64_t bound = opts.limits.size_cap;
  // Only a positive unsigned integer size counts as a claim; 0 or any other type leaves the cap as
  // the bound. Example: with a 200 MB cap, a claimed 50 MB makes 50 MB the bound, so a body even
  // one byte longer is refused.
  if (data.contains("size") && data["size"].is_number_unsigned() && data["size"].get<std::uint64_t>() > 0) {
    const std::uint64_t claim = data["size"].get<std::uint64_t>();
    if (claim > opts.limits.size_cap) return R::fail("下载失败：" + too_large_text(opts.limits.size_cap));
    bound = claim;
  }

  // An executable path given in the options wins over the running program's own path; when neither
  // is known, the failure is reported as ENOENT.
  std::optional<fs::path> exe = opts.exe ? opts.exe : program::current_exe();
  if (!exe) return R::fail("无法替换程序文件：" + os_error_text(ENOENT));

  std::string error;
  // Created only after every manifest check has passed, so a refused manifest writes nothing to
  // disk.
  auto folder = make_private_folder(opts, error);
  if (!folder) return R::fail("下载失败：" + error);
  // Removes the folder and the part file on every return, success included; by then
  // swap_executable has already copied the part to a new file.
  struct RemoveFolder {
    fs::path p;
    ~RemoveFolder() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{*folder};
  fs::path part = *folder / "download";

  std::uint64_t total = 0;
  // A HEAD request only supplies the progress total; if it fails, the total stays 0 and the
  // install goes on.
  if (auto head = run_curl({"-I", "-L", "-m", "20", *url}, opts); head.ok()) total = content_length(head.value->out);

  if (auto failed = download(*url, part, total, bound, opts)) return R::fail("下载失败：" + *failed);
  // A cancel that arrives after curl has finished still stops the install before anything is
  // replaced.
  if (opts.stop && opts.stop->requested()) return R::fail(std::string("下载失败：") + STOPPED);

  auto got = sha256_of_file(part);
  // A mismatch, or a part file that cannot be read, refuses the install before the executable is
  // touched.
  if (!got || *got != want) return R::fail("下载的文件校验失败，请重试");

  // The default is the C library rename, which replaces exe in one step because the new file is in
  // the same folder.
  auto rename = opts.rename ? opts.rename : [](const char* a, const char* b) { return ::rename(a, b); };
  if (auto failed = swap_executable(part, *exe, rename)) return R::fail(*failed);
  return R{Installed{*exe}, {}};
}

// Copies source to exe plus ".new" with the old file's permission bits and an fsync, hard-links
// the running file to its leftover name, renames the new file over exe, and syncs the folder. Each
// failure removes what this call created and leaves exe in place.
std::optional<std::string> swap_executable(const fs::path& source, const fs::path& exe,
                                           const std::function<int(const char*, const char*)>& rename) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return "无法替换程序文件：" + os_error_text(errno);
  // Only permission bits, including setuid, setgid and sticky, are carried over to the new file.
  const mode_t mode = st.st_mode & 07777;

  fs::path fresh = exe;
  fresh += ".new";
  ::unlink(fresh.c_str());  // a leftover of an interrupted update
  auto write_new = [&]() -> std::optional<std::string> {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return os_error_text(errno);
    // After the unlink above, O_EXCL makes the copy fail if a file appears at the .new path in the
    // meantime, instead of writing into it.
    int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return os_error_text(err);
    }
    std::vector<char> buf(1 << 16);
    std::optional<std::string> failed;
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = os_error_text(errno);
        break;
      }
      if (n == 0) break;
      // The inner loop handles short writes; on failure it breaks, and the outer loop then stops
      // on failed.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          failed = os_error_text(errno);
          break;
        }
        off += w;
      }
      if (failed) break;
    }
    // The mode is set on the open descriptor, and fsync puts the bytes on disk before the rename
    // can make this file the executable.
    if (!failed && ::fchmod(out, mode) != 0) failed = os_error_text(errno);
    if (!failed && ::fsync(out) != 0) failed = os_error_text(errno);
    ::close(in);
    // close's error counts only when nothing failed before it, so the first error is the one
    // reported.
    if (::close(out) != 0 && !failed) failed = os_error_text(errno);
    return failed;
  };
  // A partial copy is removed; at this point exe and any earlier leftover are still untouched.
  if (auto failed = write_new()) {
    ::unlink(fresh.c_str());
    return "无法写入新版本：" + *failed;
  }

  // The old program stays reachable under its leftover name; the executable's
  // path keeps naming it until the rename puts the new one there at once.
  fs::path old = update::update_leftover_path(exe);
  ::unlink(old.c_str());
  if (::link(exe.c_str(), old.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return "无法替换程序文件：" + os_error_text(err);
  }
  // On failure the new link is removed again, so the old file keeps only its own name.
  if (rename(fresh.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    ::unlink(old.c_str());
    return "无法替换程序文件：" + os_error_text(err);
  }
  // Syncing the folder makes the rename and the new link durable; errors here are ignored, since
  // the swap has already happened and success is reported.
  int dir = ::open(exe.parent_path().empty() ? "." : exe.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

// Starts a detached shell that checks every 0.1 seconds, at most 200 times (about 20 seconds),
// whether pid still exists, then replaces itself with exe and args. It runs the program once the
// limit is reached, even if the process is still alive.
pid_t start_restart_waiter(pid_t pid, const fs::path& exe, const std::vector<std::string>& args) {
  // Fixed text: the id, the program and its arguments are positional
  // parameters. kill -0 tells whether the process still exists.
  static constexpr const char* SCRIPT =
      "pid=$1; exe=$2; shift 2; i=0; "
      "while kill -0 \"$pid\" 2>/dev/null && [ \"$i\" -lt 200 ]; do sleep 0.1; i=$((i+1)); done; "
      "exec \"$exe\" \"$@\"";
  proc::Command cmd;
  cmd.program = "/bin/sh";
  // "zelto-restart" fills $0, so $1 is the pid and $2 the program, and shift 2 leaves the caller's
  // arguments as "$@".
  cmd.args = {"-c", SCRIPT, "zelto-restart", std::to_string(pid), exe.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return proc::spawn_detached(cmd);
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& process_args) {
  // Only a --data folder is carried over to the restarted program; every other argument is
  // dropped.
  if (auto data = program::data_argument(process_args)) return {"--data", data->string()};
  return {};
}

}  // namespace zelto::update
