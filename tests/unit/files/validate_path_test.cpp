/*
 * Checks that validate_path turns a client's drive path into a WinPath, or throws an Error whose
 * text is one of INVALID, NETWORK or RELATIVE. outcome() reduces either result to one string, so a
 * single table column holds both. The tests also confirm that drive-mapped results stay under the
 * drive folder, and that io_error_text gives fixed texts for some errno values and system messages
 * for the rest.
 */
#include "core/files/validate_path.hpp"

#include "core/files/drive_map.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/util/error.hpp"

namespace zelto::files {
namespace {

struct Case {
  std::string input;
  std::string expected;  // the wire form, or the error text
};

// Returns the wire form on success or the error text on failure, so a Case compares either with
// one string.
std::string outcome(const std::string& input) {
  try {
    return validate_path(input).wire();
  } catch (const Error& e) {
    return e.what();
  }
}

const std::string INVALID = "路径无效";
const std::string NETWORK = "不支持网络路径";
const std::string RELATIVE = "路径必须是绝对路径";

// The drive letter is uppercased, either separator becomes a backslash, and empty and "." parts
// are dropped. "D:/" and "C:/." both give a bare root. Names that only start like device names,
// such as console or com10, pass, as do DEL and fullwidth colons.
TEST(ValidatePath, AcceptsDrivePathsWithEitherSeparator) {
  const Case cases[] = {
      {"C:/Users", "C:\\Users"},
      {"C:\\Users\\me\\a.txt", "C:\\Users\\me\\a.txt"},
      {"d:/data", "D:\\data"},
      {"D:\\", "D:\\"},
      {"D:/", "D:\\"},
      {"C:/a\\b/c", "C:\\a\\b\\c"},
      {"C:/a//b/", "C:\\a\\b"},
      {"C:/./a/.", "C:\\a"},
      {"C:/.", "C:\\"},
      {"C:/报告 2024.pdf", "C:\\报告 2024.pdf"},
      {"C:/.bashrc", "C:\\.bashrc"},
      {"C:/a b/c.d.e", "C:\\a b\\c.d.e"},
      {"C:/Case/KEPT", "C:\\Case\\KEPT"},
      {"C:/console/comet/lpt/com10/nul2/conin", "C:\\console\\comet\\lpt\\com10\\nul2\\conin"},
      {"C:/a\x7f" "b", "C:\\a\x7f" "b"},
      {"C:/full：width", "C:\\full：width"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(ValidatePath, RefusesWhatTheRulesRefuse) {
  const Case cases[] = {
      {"", INVALID},
      {std::string("C:/a\0b", 6), INVALID},
      {std::string("\0", 1), INVALID},
      {"\\\\server\\share", NETWORK},
      {"//server/share", NETWORK},
      {"\\/server/share", NETWORK},
      {"/\\server\\share", NETWORK},
      {"\\\\?\\C:\\Windows", NETWORK},
      {"\\\\.\\PhysicalDrive0", NETWORK},
      {"//?/C:/x", NETWORK},
      {"/\\.\\COM1", NETWORK},
      {"\\\\", NETWORK},
      {"C:relative", RELATIVE},
      {"C:", RELATIVE},
      {"C", RELATIVE},
      {"relative\\a", RELATIVE},
      {"/etc/passwd", RELATIVE},
      {"\\Windows", RELATIVE},
      {"1:/x", RELATIVE},
      {"CC:/x", RELATIVE},
      {"é:/x", RELATIVE},
      {"C:/a/../b", INVALID},
      {"C:\\..", INVALID},
      {"C:/a/..", INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

// Forms that Windows rewrites or treats as devices, so they would escape the
// other checks there.
TEST(ValidatePath, RefusesEveryWindowsEscape) {
  // Each case is refused as INVALID. These include a trailing dot or space in any part, colons and
  // stream suffixes, wildcard, quote, angle and pipe characters, and control bytes below 0x20.
  // Device names are refused in any case, with any extension, even followed by a space, and in the
  // middle of a path.
  const char* cases[] = {
      "C:/a./b",        "C:/a/b.",         "C:/a/b ",          "C:/a /b",        "C:/...",
      "C:/a/. ",        "C:\\x\\..\\.",    "C:/a:b",           "C:/a.txt:stream", "C:/a.txt::$DATA",
      "C:/a*",          "C:/a?",           "C:/a\"b",          "C:/a<b",         "C:/a>b",
      "C:/a|b",         "C:/a\tb",         "C:/a\nb",          "C:/a\037b",      "C:/a\x01",
      "C:/CON",         "C:/con",          "C:/Con.txt",       "C:/x/nul.tar.gz", "C:/PRN",
      "C:/aux.h",       "C:/COM0",         "C:/com1",          "C:/COM9.log",    "C:/LPT0",
      "C:/lpt9",        "C:/CONIN$",       "C:/conout$.x",     "C:/con .txt",    "C:\\x\\CON\\y",
      "D:\\dir/NUL",
  };
  for (const char* c : cases) EXPECT_EQ(outcome(c), INVALID) << c;
}

// Odd spellings either map to a plain path under the drive's folder or are
// refused; none of them leaves the folder.
TEST(ValidatePath, CheckedPathsStayUnderTheDriveFolder) {
  DriveMap drives = DriveMap::empty();
  drives.map('D', "/srv/d");
  const Case accepted[] = {
      {R"(D:/a/./b)", "/srv/d/a/b"},          {R"(D:\\a)", "/srv/d/a"},
      {R"(D:/..a/b..c)", "/srv/d/..a/b..c"},  {R"(D:/a/.\./b)", "/srv/d/a/b"},
      {R"(D:/%2e%2e/x)", "/srv/d/%2e%2e/x"},  {"D:/．．/x", "/srv/d/．．/x"},
      {R"(D:/~/x)", "/srv/d/~/x"},            {R"(D:/\/etc)", "/srv/d/etc"},
      {R"(D:\.\.\x)", "/srv/d/x"},
  };
  for (const auto& c : accepted) {
    std::optional<std::string> native;
    try {
      // Each accepted input is mapped under /srv/d, and a result that lexically_normal leaves
      // unchanged holds no "." or ".." parts.
      native = drives.to_native(validate_path(c.input));
    } catch (const Error& e) {
      ADD_FAILURE() << c.input << " refused: " << e.what();
      continue;
    }
    ASSERT_TRUE(native) << c.input;
    EXPECT_EQ(*native, c.expected) << c.input;
    EXPECT_EQ(std::filesystem::path(*native).lexically_normal().string(), *native) << c.input;
  }
  // A part of three dots is refused outright, just as "C:/..." is.
  const char* refused[] = {R"(D:/.../x)", R"(D:/a/../../..)", R"(D:\..\..\etc)"};
  for (const char* in : refused) EXPECT_EQ(outcome(in), INVALID) << in;
}

// Only the part before the first dot counts, compared without case. COM and LPT need one digit
// from 0 to 9, so COM and COM10 are not reserved. ".con" has an empty base, so it is not reserved
// either.
TEST(ValidatePath, ReservedNamesIgnoreCaseAndExtension) {
  EXPECT_TRUE(is_reserved_device_name("CON"));
  EXPECT_TRUE(is_reserved_device_name("cOn.anything.else"));
  EXPECT_TRUE(is_reserved_device_name("LPT5.txt"));
  EXPECT_FALSE(is_reserved_device_name("CONX"));
  EXPECT_FALSE(is_reserved_device_name("COM"));
  EXPECT_FALSE(is_reserved_device_name("COM10"));
  EXPECT_FALSE(is_reserved_device_name("xcon"));
  EXPECT_FALSE(is_reserved_device_name(".con"));
}

// ENOENT, EACCES and EPERM, and EEXIST have fixed texts. Other errno values read as the system
// message plus "(os error N)". The same text comes from a bare int, a system or generic category
// code, a filesystem_error and a system_error.
TEST(IoErrorText, MapsKindsAndSystemErrors) {
  struct ErrCase {
    int err;
    std::string text;
  } cases[] = {
      {ENOENT, "找不到这个位置"},
      {EACCES, "没有权限"},
      {EPERM, "没有权限"},
      {EEXIST, "已存在同名文件或文件夹"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EXDEV, "Invalid cross-device link (os error 18)"},
      {ENOTEMPTY, "Directory not empty (os error 39)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_error_text(c.err), c.text) << c.err;
    EXPECT_EQ(io_error_text(std::error_code(c.err, std::system_category())), c.text);
    EXPECT_EQ(io_error_text(std::error_code(c.err, std::generic_category())), c.text);
  }
  std::filesystem::filesystem_error fe("copy", std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(io_error_text(fe), "找不到这个位置");
  std::system_error se(std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(io_error_text(se), "Not a directory (os error 20)");
}

TEST(IoErrorText, OtherErrorsReadTheirOwnText) {
  // Codes outside the errno categories fall back to their own message().
  std::error_code ec = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(io_error_text(ec), ec.message());
}

}  // namespace
}  // namespace zelto::files
