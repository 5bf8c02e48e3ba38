/*
 * Turns errno codes into the system's text with the code appended, and maps codes to the program's
 * own words. It rewrites an error text by finding each " (os error N)" suffix and checking that
 * the text before it is exactly what os_error_text writes for N. That span is then swapped for the
 * words, and the system text is collected as detail.
 */
#include "core/util/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace zelto {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only codes from the system and generic categories are errno values; any other category gives
  // its own message without a code.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::optional<std::string_view> os_error_words(int err) {
  switch (err) {
    // A mount, a share or a link whose other side went away.
    case ENOTCONN: case ECONNRESET: case ECONNABORTED: case ESHUTDOWN: case EHOSTDOWN: case EPIPE:
    case ENETDOWN: case ENETRESET: case ENOLINK: case ECOMM:
      return "连接已断开";
    case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH:
      return "无法连接";
    case ETIMEDOUT:
      return "等待响应超时";
    case ENOSYS: case EOPNOTSUPP:
      return "不支持此操作";
    case EACCES: case EPERM:
      return "没有权限";
    case EROFS:
      return "这个位置是只读的";
    case ENOSPC: case EDQUOT:
      return "磁盘已满";
    case ENOENT:
      return "找不到这个位置";
    case EEXIST:
      return "已存在同名文件或文件夹";
    case ENOTEMPTY:
      return "文件夹不是空的";
    case EIO:
      return "读写磁盘时出错";
    case ENAMETOOLONG:
      return "名称太长";
    case EILSEQ:
      return "名称含有无效的字符";
    case EXDEV:
      return "不能在不同的磁盘之间移动";
    case EBUSY: case ETXTBSY:
      return "文件正在被使用";
    case ENOTDIR:
      return "不是文件夹";
    case EISDIR:
      return "这是一个文件夹";
    case ELOOP:
      return "链接或文件夹的层级太多";
    case EMFILE: case ENFILE:
      return "打开的文件太多";
    case EFBIG:
      return "文件太大";
    case ENODEV: case ENXIO: case ENOMEDIUM:
      return "设备不可用";
    case ESTALE:
      return "文件已被移走或删除，请刷新";
    case ENOMEM:
      return "内存不足";
    case EAGAIN:
      return "暂时无法完成，请稍后再试";
    case ECANCELED:
      return "已取消";
    default:
      return std::nullopt;
  }
}

namespace {

constexpr std::string_view CODE_START = " (os error ";

// The code of an os_error_text whose " (os error " starts at `at`, and where
// its ")" ends; none when the digits and ")" do not follow.
std::optional<std::pair<int, std::size_t>> code_at(std::string_view text, std::size_t at) {
  // At most six digits are read, so the code cannot overflow an int; a seventh digit where ")"
  // should be yields none.
  std::size_t i = at + CODE_START.size();
  std::size_t first = i;
  long long code = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 6) {
    code = code * 10 + (text[i] - '0');
    ++i;
  }
  if (i == first || i >= text.size() || text[i] != ')') return std::nullopt;
  return std::pair<int, std::size_t>{static_cast<int>(code), i + 1};
}

}  // namespace

UserText user_text(std::string_view text) {
  UserText out;
  std::size_t done = 0;  // text before this is in out.text already
  std::size_t search = 0;
  while (true) {
    std::size_t at = text.find(CODE_START, search);
    if (at == std::string_view::npos) break;
    // Searching on from one past the match lets a rejected candidate be passed over without hiding
    // a later one.
    search = at + 1;
    std::optional<std::pair<int, std::size_t>> code = code_at(text, at);
    if (!code) continue;
    // Only what os_error_text itself writes for that code: the system's
    // message, then the code.
    const std::string system = os_error_text(code->first);
    // For "x: No such file or directory (os error 2)", code->second is the text's length and start
    // is 3, where "No such" begins. A start before done would overlap text already replaced.
    const std::size_t start = code->second >= system.size() ? code->second - system.size() : std::string_view::npos;
    if (start == std::string_view::npos || start < done || text.substr(start, system.size()) != system) continue;
    out.text.append(text.substr(done, start - done));
    out.text.append(os_error_words(code->first).value_or(OTHER_OS_ERROR_WORDS));
    if (!out.detail.empty()) out.detail += "; ";
    out.detail += system;
    // Both markers move past the replaced span, so the next search begins after it.
    done = code->second;
    search = done;
  }
  // The text after the last replaced span, or all of it when nothing matched, is kept as it is.
  out.text.append(text.substr(done));
  return out;
}

UserText user_text_of(const std::exception& e) {
  // A UserError already carries the user's reading and its detail, so its text is not searched
  // again.
  if (auto* shown = dynamic_cast<const UserError*>(&e)) return UserText{shown->what(), shown->detail()};
  return user_text(e.what());
}

}  // namespace zelto
