// The system's error texts and what the desktop's user reads of them: the
// program's words for the errors a folder, a mount or a link gives, the
// system's text only as detail.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/util/os_error.hpp"

namespace zelto {
namespace {

TEST(OsErrorText, IsTheSystemsMessageAndTheCode) {
  EXPECT_EQ(os_error_text(ENOTCONN), "Transport endpoint is not connected (os error 107)");
  EXPECT_EQ(os_error_text(std::error_code(ENOSYS, std::generic_category())), "Function not implemented (os error 38)");
}

TEST(OsErrorWords, TheErrorsOfFoldersAndMountsHaveTheProgramsWords) {
  struct Case {
    int err;
    const char* words;
  } cases[] = {
      {ENOTCONN, "连接已断开"},   {ECONNRESET, "连接已断开"},   {ECONNABORTED, "连接已断开"},
      {ESHUTDOWN, "连接已断开"},  {EHOSTDOWN, "连接已断开"},    {EPIPE, "连接已断开"},
      {ENETDOWN, "连接已断开"},   {ECONNREFUSED, "无法连接"},   {EHOSTUNREACH, "无法连接"},
      {ENETUNREACH, "无法连接"},  {ETIMEDOUT, "等待响应超时"},  {ENOSYS, "不支持此操作"},
      {EOPNOTSUPP, "不支持此操作"}, {ENOTSUP, "不支持此操作"}, {EACCES, "没有权限"},
      {EPERM, "没有权限"},        {EROFS, "这个位置是只读的"},  {ENOSPC, "磁盘已满"},
      {EDQUOT, "磁盘已满"},       {ENOENT, "找不到这个位置"},   {EEXIST, "已存在同名文件或文件夹"},
      {ENOTEMPTY, "文件夹不是空的"}, {EIO, "读写磁盘时出错"},  {ENAMETOOLONG, "名称太长"},
      {EXDEV, "不能在不同的磁盘之间移动"}, {EBUSY, "文件正在被使用"}, {ENOTDIR, "不是文件夹"},
      {EISDIR, "这是一个文件夹"}, {ELOOP, "链接或文件夹的层级太多"}, {EMFILE, "打开的文件太多"},
      {ENODEV, "设备不可用"},     {ESTALE, "文件已被移走或删除，请刷新"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(os_error_words(c.err).has_value()) << c.err;
    EXPECT_EQ(*os_error_words(c.err), c.words) << c.err;
  }
  EXPECT_EQ(os_error_words(EDOM), std::nullopt);
  EXPECT_EQ(os_error_words(0), std::nullopt);
}

// The texts the file manager and the transfer lists showed after a mount
// failed, and the others the same mistake let through.
TEST(UserText, SystemTextsBecomeTheProgramsWordsWithTheSystemsTextAsDetail) {
  struct Case {
    std::string raw;
    UserText shown;
  } cases[] = {
      {"Transport endpoint is not connected (os error 107)",
       {"连接已断开", "Transport endpoint is not connected (os error 107)"}},
      {"Function not implemented (os error 38)", {"不支持此操作", "Function not implemented (os error 38)"}},
      {"No space left on device (os error 28)", {"磁盘已满", "No space left on device (os error 28)"}},
      // Before and after it, the program's own words stay.
      {"报告.docx：Transport endpoint is not connected (os error 107)",
       {"报告.docx：连接已断开", "Transport endpoint is not connected (os error 107)"}},
      {"无法写入：Read-only file system (os error 30)",
       {"无法写入：这个位置是只读的", "Read-only file system (os error 30)"}},
      {"已复制，但删除原文件失败：Directory not empty (os error 39)",
       {"已复制，但删除原文件失败：文件夹不是空的", "Directory not empty (os error 39)"}},
      // Two of them.
      {"Input/output error (os error 5) / Stale file handle (os error 116)",
       {"读写磁盘时出错 / 文件已被移走或删除，请刷新", "Input/output error (os error 5); Stale file handle (os error 116)"}},
      // A code without words of its own still reads as the program's words.
      {"Numerical argument out of domain (os error 33)", {"操作失败", "Numerical argument out of domain (os error 33)"}},
      // Texts that are not the system's stay as they are.
      {"找不到这个位置", {"找不到这个位置", ""}},
      {"无法访问「文档」：5 秒内没有响应", {"无法访问「文档」：5 秒内没有响应", ""}},
      {"Something else (os error 107)", {"Something else (os error 107)", ""}},
      {"a (os error 12x)", {"a (os error 12x)", ""}},
      {"truncated (os error ", {"truncated (os error ", ""}},
      {"", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(user_text(c.raw), c.shown) << c.raw;
}

TEST(UserText, AnErrorWithItsDetailIsReadAsItIs) {
  UserError shown(UserText{"删除失败：连接已断开", "Unable to trash file: not connected (0x2d)"});
  EXPECT_EQ(user_text_of(shown), (UserText{"删除失败：连接已断开", "Unable to trash file: not connected (0x2d)"}));
  Error plain("Permission denied (os error 13)");
  EXPECT_EQ(user_text_of(plain), (UserText{"没有权限", "Permission denied (os error 13)"}));
}

}  // namespace
}  // namespace zelto
