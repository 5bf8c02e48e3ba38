#pragma once
// Operating-system errors in text: the system's own text, as logs, error
// chains and a device's answers carry it ("No such file or directory
// (os error 2)"), and what the desktop's user reads of one: the program's
// words, with the system's text kept as detail.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/util/error.hpp"

namespace zelto {

std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// The program's words for an error the user meets on a folder, a mount or a
// link ("连接已断开", "不支持此操作", "没有权限", "磁盘已满", "找不到这个位置",
// ...); none for an error without words of its own.
std::optional<std::string_view> os_error_words(int err);

// The words for an error that has none of its own.
inline constexpr std::string_view OTHER_OS_ERROR_WORDS = "操作失败";

// What the desktop's user reads of an error: the program's words, and the
// system's own text as detail (empty when there is none).
struct UserText {
  std::string text;
  std::string detail;

  bool operator==(const UserText&) const = default;
};

// The user's reading of an error text: each system text in it as
// os_error_text writes it is replaced by the program's words for its code
// (OTHER_OS_ERROR_WORDS when the code has none), and the system's texts,
// joined by "; ", become the detail. "报告.docx：Transport endpoint is not
// connected (os error 107)" reads "报告.docx：连接已断开". Any other text is
// read as it is, without detail.
UserText user_text(std::string_view text);

// An error in the desktop user's reading, its detail beside it: for a cause
// that is no os_error_text (a desktop service's own code and message).
class UserError : public Error {
 public:
  explicit UserError(UserText t) : Error(t.text), detail_(std::move(t.detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// The user's reading of any exception: a UserError as it is, any other by
// user_text of its text.
UserText user_text_of(const std::exception& e);

}  // namespace zelto
