// A start that fails: with TCP port 53317 taken the program ends with the
// start error and the port's hint in its panic log and a non-zero exit
// status; a config.json it cannot use is named instead. The menu entry is
// written only by a run on the default data folder that started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Program, PortTakenEndsTheStartWithItsError) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Earlier whole-program tests may leave connections of this port in TIME_WAIT.
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53317);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 53317 is in use by another program";
  ASSERT_EQ(::listen(holder, 1), 0);

  TempDir t;
  // A private copy of the program, so its panic log lands beside it in the temporary folder.
  fs::copy_file(program_binary(), t / "zelto");
  fs::permissions(t / "zelto", fs::perms::owner_all);
  fs::create_directories(t / "run");
  ChildResult r = run_child({(t / "zelto").string(), "--data", (t / "data").string()}, 60000ms,
                            {"XDG_RUNTIME_DIR=" + (t / "run").string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  ::close(holder);

  EXPECT_EQ(r.exit_code, 101) << r.err;
  const std::string expected = "无法启动：bind tcp: Address already in use (os error 98)（端口 53317 是否被占用？）";
  EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  std::string panic = read_file(t / "kelvornad.log");
  EXPECT_EQ(panic.rfind("[panic] ", 0), 0u) << panic;
  EXPECT_NE(panic.find(expected), std::string::npos) << panic;
}

// A config.json the program cannot use ends the start with what failed, not
// with the port's hint: the port is free and never the cause.
TEST(Program, AnUnusableConfigEndsTheStartNamingTheConfig) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::string what;  // after "read <path>"
  } cases[] = {
      {"a field missing", [](const fs::path& p) { write_file(p, R"({"name":"PC"})"); },
       ": missing field `device_id` at line 1 column 13"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"a symbolic link",
       [](const fs::path& p) {
         write_file(p.parent_path() / "other.json", R"({"device_id":"d","name":"n"})");
         fs::create_symlink(p.parent_path() / "other.json", p);
       },
       ": not a regular file (a symbolic link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPlace p;
    fs::create_directories(p.data);
    const fs::path config = p.data / "config.json";
    c.put(config);
    ChildResult r = run_child({program_binary(), "--data", p.data.string()}, 60000ms, p.headless_env());
    EXPECT_EQ(r.exit_code, 101) << r.err;
    EXPECT_TRUE(has_line(r.err, "[app] 无法启动：配置文件无法使用：read " + config.string() + c.what)) << r.err;
    EXPECT_EQ(r.err.find("端口"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(fs::symlink_status(config)));  // never replaced
  }
}

// Only a run on the default data folder that started writes the menu entry:
// one on a folder of --data or ZORVIK_DATA leaves it alone, and so does a
// start that failed, whatever its folder.
TEST(Program, OnlyAStartedRunOnTheDefaultFolderWritesTheMenuEntry) {
  enum class Folder { default_folder, zorvik_data, data_argument };
  const struct {
    const char* name;
    Folder folder;
    bool broken;  // the folder's config.json cannot be used
    bool written;
  } cases[] = {
      {"the default folder", Folder::default_folder, false, true},
      {"the default folder, failing", Folder::default_folder, true, false},
      {"ZORVIK_DATA", Folder::zorvik_data, false, false},
      {"ZORVIK_DATA, failing", Folder::zorvik_data, true, false},
      {"--data", Folder::data_argument, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPlace p;
    const fs::path data = c.folder == Folder::default_folder ? p.home / ".config" / "Kelvornad" : p.data;
    std::vector<std::string> argv = {program_binary(), "--hidden"};
    if (c.folder == Folder::data_argument) argv.insert(argv.end(), {"--data", p.data.string()});
    fs::create_directories(data);
    if (c.broken) write_file(data / "config.json", R"({"name":"PC"})");
    const std::string zorvik_data = c.folder == Folder::zorvik_data ? p.data.string() : "";
    ChildProcess zelto(argv, p.headless_env({"ZORVIK_DATA=" + zorvik_data}));
    if (c.broken) {
      EXPECT_EQ(zelto.wait(60000ms).exit_code, 101);
    } else {
      wait_for_line(zelto, "[app] engine started, port ", 60000ms);
      zelto.signal(SIGTERM);
      EXPECT_EQ(zelto.wait(20000ms).exit_code, 0);
      EXPECT_TRUE(fs::exists(data / "app.log"));  // the folder it ran on
    }
    const fs::path entry = p.home / ".local" / "share" / "applications" / "zelto.desktop";
    EXPECT_EQ(fs::exists(entry), c.written);
    if (c.written) {
      EXPECT_EQ(read_file(entry).find("--data"), std::string::npos) << read_file(entry);
    }
  }
}
