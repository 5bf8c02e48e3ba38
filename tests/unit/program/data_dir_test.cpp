// The command line as every reader sees it, and the data directory rules:
// arguments, ZORVIK_DATA, the roaming and local
// folders with their Linux fallbacks, and the folder beside the executable.
#include "core/program/data_dir.hpp"
#include "core/program/command_line.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "tests/unit/program/stderr_capture.hpp"

using namespace zelto;
using namespace zelto::program;
using zelto::program::testing::StderrCapture;
using zelto::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link's own mode is read, not its target's. The tests that check a link's target
// rely on this.
unsigned dir_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// "$T" in a case stands for the test's temporary folder.
std::string expand(std::string s, const fs::path& tmp) {
  // Replaces every "$T" in turn, since one case string may name the folder more than once.
  for (std::size_t at; (at = s.find("$T")) != std::string::npos;) s.replace(at, 2, tmp.string());
  return s;
}

// One data_dir scenario. Expected paths and standard error lines may use "$T".
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // A plain file put where a folder would be made forces that candidate to fail.
  std::vector<std::string> blocked;  // places where a plain file stands
  std::string expected;
  // The fallback lines expected on standard error, in order.
  std::vector<std::string> stderr_lines;
  bool created;  // whether the chosen folder exists afterwards
};

// The expected fallback line when the roaming candidate cannot be made. The same wording appears
// on Linux, where the roaming base comes from XDG_CONFIG_HOME or ~/.config.
const std::string ROAMING_FALLBACK = "[app] cannot use $T/roam/Kelvornad, falling back to LOCALAPPDATA";

// The cases follow the order of precedence: --data, then ZORVIK_DATA (neither is created), then
// the roaming base, then the local base, then .data beside the executable. A blank or
// whitespace-only --data falls through. A trailing space in --data is kept. Only the first --data
// counts, even when it is blank.
const Case CASES[] = {
    {"--data is used unchanged and never created",
     {"zelto", "--data", "$T/given dir "},
     {{"ZORVIK_DATA", "$T/z"}, {"APPDATA", "$T/roam"}},
     {},
     "$T/given dir ",
     {},
     false},
    {"Windows-shaped --data value", {"zelto", "--data", "D:\\x"}, {{"APPDATA", "$T/roam"}}, {}, "D:\\x", {}, false},
    {"--data=X is --data X",
     {"zelto", "--data=$T/given=dir"},
     {{"ZORVIK_DATA", "$T/z"}, {"APPDATA", "$T/roam"}},
     {},
     "$T/given=dir",
     {},
     false},
    {"a blank --data= falls through to ZORVIK_DATA", {"zelto", "--data="}, {{"ZORVIK_DATA", "$T/z"}}, {}, "$T/z", {}, false},
    {"blank --data falls through to ZORVIK_DATA",
     {"zelto", "--data", "   "},
     {{"ZORVIK_DATA", "$T/z"}},
     {},
     "$T/z",
     {},
     false},
    {"--data as the last argument falls through",
     {"zelto", "--files", "--data"},
     {{"ZORVIK_DATA", "$T/z"}},
     {},
     "$T/z",
     {},
     false},
    {"only the first --data counts",
     {"zelto", "--data", "", "--data", "$T/later"},
     {{"ZORVIK_DATA", "$T/z"}},
     {},
     "$T/z",
     {},
     false},
    {"a file named --data after --send is no option",
     {"zelto", "--send", "--data", "$T/x"},
     {{"ZORVIK_DATA", "$T/z"}},
     {},
     "$T/z",
     {},
     false},
    {"an empty ZORVIK_DATA counts as unset",
     {"zelto"},
     {{"ZORVIK_DATA", ""}, {"APPDATA", "$T/roam"}},
     {},
     "$T/roam/Kelvornad",
     {},
     true},
    {"roaming folder created with its parents",
     {"zelto"},
     {{"APPDATA", "$T/roam/deep"}, {"LOCALAPPDATA", "$T/local"}},
     {},
     "$T/roam/deep/Kelvornad",
     {},
     true},
    {"a file in place of the roaming folder moves on to the local one",
     {"zelto"},
     {{"APPDATA", "$T/roam"}, {"LOCALAPPDATA", "$T/local"}},
     {"$T/roam/Kelvornad"},
     "$T/local/Kelvornad",
     {ROAMING_FALLBACK},
     true},
    {"both blocked: .data beside the executable",
     {"zelto"},
     {{"APPDATA", "$T/roam"}, {"LOCALAPPDATA", "$T/local"}},
     {"$T/roam/Kelvornad", "$T/local"},
     "$T/bin/.data",
     {ROAMING_FALLBACK, "[app] cannot use $T/local/Kelvornad, falling back to .data next to the exe"},
     true},
    {"XDG_CONFIG_HOME when APPDATA is unset",
     {"zelto"},
     {{"XDG_CONFIG_HOME", "$T/cfg"}, {"HOME", "$T/home"}},
     {},
     "$T/cfg/Kelvornad",
     {},
     true},
    {"~/.config when XDG_CONFIG_HOME is unset", {"zelto"}, {{"HOME", "$T/home"}}, {}, "$T/home/.config/Kelvornad", {}, true},
    {"a relative XDG_CONFIG_HOME is ignored",
     {"zelto"},
     {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "$T/home"}},
     {},
     "$T/home/.config/Kelvornad",
     {},
     true},
    {"empty APPDATA and LOCALAPPDATA count as unset",
     {"zelto"},
     {{"APPDATA", ""}, {"LOCALAPPDATA", ""}, {"XDG_CONFIG_HOME", "$T/cfg"}, {"XDG_DATA_HOME", "$T/share"}},
     {"$T/cfg"},
     "$T/share/Kelvornad",
     {"[app] cannot use $T/cfg/Kelvornad, falling back to LOCALAPPDATA"},
     true},
    {"XDG_DATA_HOME when LOCALAPPDATA is unset",
     {"zelto"},
     {{"APPDATA", "$T/roam"}, {"XDG_DATA_HOME", "$T/share"}},
     {"$T/roam/Kelvornad"},
     "$T/share/Kelvornad",
     {ROAMING_FALLBACK},
     true},
    {"~/.local/share when XDG_DATA_HOME is unset",
     {"zelto"},
     {{"XDG_CONFIG_HOME", "$T/cfg"}, {"HOME", "$T/home"}},
     {"$T/cfg"},
     "$T/home/.local/share/Kelvornad",
     {"[app] cannot use $T/cfg/Kelvornad, falling back to LOCALAPPDATA"},
     true},
};

}  // namespace

// Each case gets a fresh folder with a bin subfolder, so the executable path is $T/bin/zelto and
// the last fallback is $T/bin/.data.
TEST(DataDir, RulesInOrder) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directory(tmp / "bin");
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = expand(v, tmp.path());
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a, tmp.path()));
    for (const auto& b : c.blocked) {
      fs::path p = expand(b, tmp.path());
      // A blocker's parent folders are made first, so the plain file can be written in place.
      fs::create_directories(p.parent_path());
      test::write_file(p, "not a folder");
    }
    StderrCapture err;
    fs::path got = data_dir(args, env_table(env), tmp / "bin" / "zelto");
    EXPECT_EQ(got, fs::path(expand(c.expected, tmp.path())));
    std::string expected_err;
    for (const auto& l : c.stderr_lines) expected_err += expand(l, tmp.path()) + "\n";
    EXPECT_EQ(err.text(), expected_err);
    // For --data and ZORVIK_DATA the path is returned without being created, so is_directory is
    // false.
    EXPECT_EQ(fs::is_directory(got), c.created);
    // A folder the rules make is the user's alone.
    if (c.created) {
      // 0700: only the owner may enter, list or change the folder the rules make.
      EXPECT_EQ(dir_mode_of(got), 0700u);
    }
  }
}

// "roam" is a plain file, so roam/Kelvornad cannot be made beneath it. Each call falls back to the
// local folder and prints the line again.
TEST(DataDir, FallbackLineIsPrintedAgainAtEveryCallAndTheFolderCanChange) {
  TempDir tmp;
  test::write_file(tmp / "roam", "in the way");
  auto env = env_table({{"APPDATA", (tmp / "roam").string()}, {"LOCALAPPDATA", (tmp / "local").string()}});
  StderrCapture err;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(data_dir({"zelto"}, env, std::nullopt), tmp / "local" / "Kelvornad");
  std::string line = "[app] cannot use " + (tmp / "roam" / "Kelvornad").string() + ", falling back to LOCALAPPDATA\n";
  EXPECT_EQ(err.text(), line + line + line);
  // Nothing is cached: once the roaming folder can be made, it is used.
  fs::remove(tmp / "roam");
  // Once the file is gone, the roaming folder is made with its parents and chosen.
  EXPECT_EQ(data_dir({"zelto"}, env, std::nullopt), tmp / "roam" / "Kelvornad");
}

// With no executable path and no base variables, both the roaming and the local candidate are
// ./Kelvornad. The file blocks both, so the result is ./.data.
TEST(DataDir, WithoutAnyBaseOrExecutableTheWorkingFolderIsUsed) {
  TempDir tmp;
  fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  StderrCapture err;
  // Neither APPDATA nor HOME: "." for the roaming base, and a file blocks it.
  test::write_file(tmp / "Kelvornad", "");
  fs::path got = data_dir({"zelto"}, env_table({}), std::nullopt);
  // The working folder is restored right after the call, before any check, so later tests do not
  // run in the temporary folder.
  fs::current_path(before);
  EXPECT_EQ(got, fs::path(".") / ".data");
  EXPECT_TRUE(fs::is_directory(tmp / ".data"));
  EXPECT_EQ(err.text(),
            "[app] cannot use ./Kelvornad, falling back to LOCALAPPDATA\n"
            "[app] cannot use ./Kelvornad, falling back to .data next to the exe\n");
}

TEST(DataDir, ProcessFormReadsTheEnvironment) {
  TempDir tmp;
  ::setenv("ZORVIK_DATA", tmp.path().c_str(), 1);
  // The process form takes ZORVIK_DATA from the real environment and returns it unchanged.
  EXPECT_EQ(data_dir(), tmp.path());
  ::unsetenv("ZORVIK_DATA");
}

TEST(DataDir, AnEarlierVersionsFolderIsTightenedAtStart) {
  struct Entry {
    // An empty path means the data folder itself.
    const char* path;  // a trailing "/" makes a folder
    unsigned before;
    unsigned after;
  };
  // Group and other bits are cleared while the owner's bits stay: 0755 becomes 0700, 0644 becomes
  // 0600. Folders become 0700. Only webview2/cache and what lies under it keep their modes.
  const Entry entries[] = {
      {"", 0755, 0700},
      {"config.json", 0644, 0600},
      {"app.log", 0644, 0600},
      {"app.log.1", 0640, 0600},
      {"send-queue.json", 0666, 0600},
      {"ai.json", 0600, 0600},
      {"script.sh", 0755, 0700},  // the user's own bits stay
      {"snippets/", 0755, 0700},
      {"snippets/snippets.json", 0644, 0600},
      {"clip-history/", 0775, 0700},
      {"clip-history/image-1.png", 0644, 0600},
      {"webview2/", 0755, 0700},
      {"webview2/cache/", 0755, 0755},  // the web views' own
      {"webview2/cache/data", 0644, 0644},
  };
  // Each entry's exact starting mode is set with chmod, so the umask does not affect the test.
  auto make = [](const fs::path& dir, const Entry* list, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string path = list[i].path;
      const fs::path p = dir / path;
      if (path.empty() || path.back() == '/') {
        fs::create_directories(p);
      } else {
        test::write_file(p, "x");
      }
      ASSERT_EQ(::chmod(p.c_str(), list[i].before), 0) << path;
    }
  };
  TempDir tmp;
  const fs::path data = tmp / "data";
  make(data, entries, std::size(entries));
  // A link is not followed: what it names keeps its mode.
  test::write_file(tmp / "elsewhere", "x");
  ::chmod((tmp / "elsewhere").c_str(), 0644);
  // The link points outside the data folder; tightening must leave its target's mode alone.
  fs::create_symlink(tmp / "elsewhere", data / "link");
  protect_data_dir(data);
  for (const Entry& e : entries) EXPECT_EQ(dir_mode_of(data / e.path), e.after) << e.path;
  EXPECT_EQ(dir_mode_of(tmp / "elsewhere"), 0644u);

  // A folder without a config.json of ours is not taken for a data folder
  // (a --data naming the user's own folder, say): nothing changes there.
  const fs::path other = tmp / "other";
  // There is no config.json here, so every mode is expected to stay as it was.
  const Entry foreign[] = {{"", 0755, 0755}, {"notes.txt", 0644, 0644}, {"sub/", 0755, 0755}};
  make(other, foreign, std::size(foreign));
  protect_data_dir(other);
  for (const Entry& e : foreign) EXPECT_EQ(dir_mode_of(other / e.path), e.after) << e.path;
  protect_data_dir(tmp / "missing");  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// A folder made for --data before the first run holds nothing of anyone's:
// it becomes the user's alone as well. Not through a link, nor another user's.
TEST(DataDir, AnEmptyFolderIsTightenedAtStart) {
  // A folder is tightened even without a config.json. Only the group and other bits are cleared,
  // so 01777 keeps its sticky bit and becomes 01700.
  TempDir tmp;
  struct Case {
    const char* name;
    unsigned before;
    unsigned after;
  } cases[] = {{"open to all", 0777, 0700}, {"readable", 0755, 0700}, {"sticky and open", 01777, 01700},
               {"already private", 0700, 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.before), 0);
    protect_data_dir(dir);
    EXPECT_EQ(dir_mode_of(dir), c.after);
  }

  fs::create_directory(tmp / "target");
  ::chmod((tmp / "target").c_str(), 0755);
  // Tightening through a link to a folder leaves the target folder at 0755.
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  protect_data_dir(tmp / "link");
  EXPECT_EQ(dir_mode_of(tmp / "target"), 0755u);
  // Only root can give a folder to another owner. Ids other than root's make it someone else's
  // folder, and its mode must stay.
  if (::geteuid() == 0) {
    fs::create_directory(tmp / "theirs");
    ::chmod((tmp / "theirs").c_str(), 0755);
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
    protect_data_dir(tmp / "theirs");
    EXPECT_EQ(dir_mode_of(tmp / "theirs"), 0755u);
  }
}

TEST(DataDir, PrivateFoldersAreMadeWithTheirParents) {
  TempDir tmp;
  // A false error_code means success. The missing parents are made too.
  EXPECT_FALSE(make_private_folder(tmp / "a" / "b" / "data"));
  EXPECT_EQ(dir_mode_of(tmp / "a" / "b" / "data"), 0700u);
  EXPECT_FALSE(make_private_folder(tmp / "a" / "b" / "data"));  // already there
  test::write_file(tmp / "file", "");
  // A plain file at the path, or at one of its parents, gives not_a_directory.
  EXPECT_EQ(make_private_folder(tmp / "file"), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(make_private_folder(tmp / "file" / "data"), std::make_error_code(std::errc::not_a_directory));
}

TEST(ProcessArgs, ListsThisProcessWithItsPathFirst) {
  auto args = process_args();
  ASSERT_FALSE(args.empty());
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  // Only filenames are compared, since args[0] may hold a different form of the path than
  // current_exe.
  EXPECT_EQ(fs::path(args[0]).filename(), exe->filename());
}

// The command line: options before "--send", files after it whatever their
// names, values taken whatever they look like.
namespace {

// What a command line holds, in a line that a table can spell out.
std::string described(const CommandLine& c) {
  // Each field that is set adds a space and its name, so an empty command line describes as "".
  // Send paths are joined with "|" inside brackets.
  std::string out;
  if (c.files) out += " files";
  if (c.hidden) out += " hidden";
  if (c.data) out += " data=" + *c.data;
  if (c.setup_adb) out += " adb=" + *c.setup_adb;
  if (c.send) {
    out += " send[";
    for (std::size_t i = 0; i < c.send_paths.size(); ++i) out += (i ? "|" : "") + c.send_paths[i];
    out += "]";
  }
  if (c.info == CommandLine::Info::usage) out += " usage";
  if (c.info == CommandLine::Info::version) out += " version";
  if (c.error) out += " error=" + *c.error;
  return out;
}

}  // namespace

// Options are matched only before "--send"; everything after it is a send path, whatever it looks
// like. An option that takes a value uses the next argument as it stands, even "--help". Unknown
// arguments set error to the first one met, while the options before it still count.
TEST(CommandLine, OptionsBeforeSendFilesAfterIt) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"--files"}, ""},  // the program path is no option
      {{"zelto", "--hidden", "--files"}, " files hidden"},
      {{"zelto", "--data", "d", "--data", "e"}, " data=d"},
      {{"zelto", "--data", "", "--data", "e"}, " data="},  // a blank first value still is the first
      {{"zelto", "--data"}, " error=参数 --data 缺少值"},
      {{"zelto", "--hidden", "--setup-adb"}, " hidden error=参数 --setup-adb 缺少值"},
      {{"zelto", "--data", "--help"}, " data=--help"},
      {{"zelto", "--setup-adb", "--hidden"}, " adb=--hidden"},
      {{"zelto", "--setup-adb", "R58M", "--send", "a"}, " adb=R58M send[a]"},
      {{"zelto", "--send"}, " send[]"},
      {{"zelto", "--send", "--data", "x", "--files", "--setup-adb", "--hidden", "-h", "--version", "--send"},
       " send[--data|x|--files|--setup-adb|--hidden|-h|--version|--send]"},
      {{"zelto", "--data", "/d", "--send", "--data", "x"}, " data=/d send[--data|x]"},
      {{"zelto", "-h", "--version"}, " usage"},
      {{"zelto", "--version", "--help"}, " version"},
      // "--name=value" for the options with a value, the first one counting either way.
      {{"zelto", "--data=/d"}, " data=/d"},
      {{"zelto", "--data=/d", "--data", "/e"}, " data=/d"},
      {{"zelto", "--data", "/d", "--data=/e"}, " data=/d"},
      {{"zelto", "--data=a=b"}, " data=a=b"},
      {{"zelto", "--data="}, " data="},
      {{"zelto", "--setup-adb=R58M", "--files"}, " files adb=R58M"},
      {{"zelto", "--data=--help"}, " data=--help"},
      // Anything else before --send is not understood: the first one is named.
      {{"zelto", "--HIDDEN", "-H", "files"}, " error=无法识别的参数：--HIDDEN"},  // matched exactly
      {{"zelto", "--bogus"}, " error=无法识别的参数：--bogus"},
      {{"zelto", "--files", "files"}, " files error=无法识别的参数：files"},
      {{"zelto", "--files=yes"}, " error=无法识别的参数：--files=yes"},
      {{"zelto", "--hidden=1"}, " error=无法识别的参数：--hidden=1"},
      {{"zelto", "--send=a.png"}, " error=无法识别的参数：--send=a.png"},
      {{"zelto", "-data", "x"}, " error=无法识别的参数：-data"},
      {{"zelto", "--", "--files"}, " files error=无法识别的参数：--"},
      {{"zelto", ""}, " error=无法识别的参数："},
      {{"zelto", "--help", "--bogus"}, " usage error=无法识别的参数：--bogus"},
      {{"zelto", "--bogus", "--send", "a"}, " send[a] error=无法识别的参数：--bogus"},
      // Never a value, nor a file after --send.
      {{"zelto", "--data", "--bogus"}, " data=--bogus"},
      {{"zelto", "--send", "--bogus", "x=y"}, " send[--bogus|x=y]"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joins the arguments so that a failure message shows the command line of the case.
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(described(parse_command_line(c.args)), c.want) << shown;
  }
}
