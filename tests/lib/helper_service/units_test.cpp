// The helper's systemd units: systemd's own checker accepts them as shipped and as installed, and
// the daemon serves the socket that socket activation hands it under the name the unit gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_registry.h"
#include "support/shell_run.h"

extern char** environ;

namespace helper_service_test {
namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status;
  std::string output;
};

// Runs `argv` with `env` added to this process's environment; its status and what it writes
// where `redirect` sends it (both outputs; "2>&1 >/dev/null": standard error alone).
Outcome run(std::vector<std::string> argv, const std::vector<std::string>& env = {},
            const std::string& redirect = "2>&1") {
  std::string cmd;
  for (const auto& e : env) cmd += e + " ";
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += redirect;
  auto r = test_support::run_shell(cmd);
  return {r.status, std::move(r.output)};
}

class Units : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing (package systemd)";
    char tmpl[] = "/tmp/vortle-units-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  Outcome verify(const std::string& socket, const std::string& service) {
    const fs::path folder = dir_ / ("check" + std::to_string(++checks_));
    fs::create_directories(folder);
    std::ofstream(folder / "vortle-helper.socket") << socket;
    std::ofstream(folder / "vortle-helper.service") << service;
    return run({"systemd-analyze", "verify", (folder / "vortle-helper.socket").string(),
                (folder / "vortle-helper.service").string()});
  }
  fs::path dir_;
  int checks_ = 0;
};

TEST_F(Units, SystemdAcceptsThemAsShippedAndAsInstalled) {
  const std::string socket = slurp(fs::path(VORTLE_UNITS_DIR) / "vortle-helper.socket");
  const std::string service = slurp(fs::path(VORTLE_UNITS_DIR) / "vortle-helper.service");
  // The checker wants the program to exist: the shipped ExecStart names the installed one.
  std::string service_here = service;
  const std::string shipped = "ExecStart=/usr/bin/vortle --daemon";
  ASSERT_NE(service_here.find(shipped), std::string::npos);
  service_here.replace(service_here.find(shipped), shipped.size(),
                       std::string("ExecStart=") + VORTLE_EXE + " --daemon");
  Outcome r = verify(socket, service_here);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");

  for (const std::string path : {"/var/run/com.vortle.sock", "/tmp/other place.sock"}) {
    auto units = vortle::platform::render_helper_units(VORTLE_EXE, path);
    if (path.find(' ') != std::string::npos) {
      EXPECT_FALSE(units);
      continue;
    }
    ASSERT_TRUE(units) << units.error();
    r = verify(units->socket, units->service);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "") << path;
  }
  auto custom = vortle::platform::render_helper_units(VORTLE_EXE, (dir_ / "h.sock").string());
  ASSERT_TRUE(custom);
  r = verify(custom->socket, custom->service);
  EXPECT_EQ(r.status, 0) << r.output;

  // The checker is no formality: a unit it cannot run fails.
  r = verify(socket, service);
  if (!fs::exists("/usr/bin/vortle")) {
    EXPECT_NE(r.status, 0) << r.output;
  }
}

TEST_F(Units, TheDaemonServesTheSocketActivationHandsItByName) {
  if (!on_path("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is missing";
  if (::geteuid() != 0) GTEST_SKIP() << "the helper daemon runs as root";
  struct Case {
    const char* name;
    bool served;
  } cases[] = {{"HelperSocket", true}, {"SomethingElse", false}};
  for (const Case& c : cases) {
    const std::string socket = (dir_ / (std::string(c.name) + ".sock")).string();
    // Without the named socket the daemon would listen on a socket of its own, elsewhere.
    const std::string own = (dir_ / (std::string(c.name) + "-own.sock")).string();
    const std::string fdname = std::string("--fdname=") + c.name;
    const std::string own_env = "VORTLE_SOCKET_PATH=" + own;
    std::vector<std::string> args{
        "systemd-socket-activate", "-l", socket, fdname, "-E", own_env, VORTLE_EXE, "--daemon"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / (std::string(c.name) + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t activator = -1;
    ASSERT_EQ(::posix_spawnp(&activator, "systemd-socket-activate", &actions, &attr, argv.data(),
                             environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The activator and the daemon it starts (its child, in its group) end with the case, however
    // the case ends.
    struct EndGroup {
      pid_t pid;
      ~EndGroup() {
        ::kill(-pid, SIGTERM);
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        ::kill(-pid, SIGKILL);
      }
    } end_group{activator};
    for (int i = 0; i < 100 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket)) << slurp(log);

    // The window's own program asks, so the daemon's peer check admits it. A daemon slow to
    // start on a loaded machine is asked again; one that serves another socket never answers.
    const std::string answers = "; a helper answers at " + socket + "\n";
    Outcome status{};
    for (int attempt = 0; attempt < (c.served ? 4 : 1); ++attempt) {
      status = run({VORTLE_EXE, "--helper", "status"}, {"VORTLE_SOCKET_PATH=" + socket});
      if (status.output.find(answers) != std::string::npos) break;
    }
    if (c.served) {
      EXPECT_NE(status.output.find(answers), std::string::npos) << status.output << slurp(log);
    } else {
      EXPECT_EQ(status.output.find("a helper answers"), std::string::npos) << status.output;
    }
  }
}

// Root runs whatever file the service unit names: registering refuses a program that a user
// other than root could replace, by changing the file or a folder on its way, and says so. One
// that only root can change is registered under its real path, however it was started.
TEST(Registering, RefusesAProgramOthersCouldReplace) {
  if (::geteuid() != 0) GTEST_SKIP() << "registering needs root";
  constexpr uid_t kOtherUser = 4242;
  char tmpl[] = "/var/tmp/vortle-register-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    const fs::path& dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path bin = dir / "bin", exe = bin / "vortle", units = dir / "units";
  fs::create_directories(bin);
  fs::create_directories(units);
  fs::copy_file(VORTLE_EXE, exe);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // The stand-in systemctl keeps the machine's service manager out of it.
  const std::vector<std::string> env = {"VORTLE_SYSTEMD_UNIT_DIR=" + units.string(),
                                        "VORTLE_SYSTEMCTL=/bin/true",
                                        "VORTLE_SOCKET_PATH=" + (dir / "absent.sock").string()};
  const fs::path service = units / "vortle-helper.service";

  {
    SCOPED_TRACE("started through a link in another user's folder");
    const fs::path theirs = dir / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    fs::create_symlink(exe, theirs / "vortle");
    // Registered, though no helper answers at the absent socket.
    const Outcome r = run({(theirs / "vortle").string(), "--helper", "register"}, env);
    EXPECT_NE(r.output.find("are installed in " + units.string()), std::string::npos) << r.output;
    EXPECT_NE(slurp(service).find("\nExecStart=" + exe.string() + " --daemon\n"), std::string::npos)
        << slurp(service);
  }

  const struct {
    const char* what;
    fs::path changed;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"a folder of another user's", bin, 0755, kOtherUser},
      {"a folder others may write", bin, 0777, 0},
      {"a folder its group may write", dir, 0775, 0},
      {"the program writable by others", exe, 0757, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(units);
    fs::create_directories(units);
    ASSERT_EQ(::chown(c.changed.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
    const Outcome r = run({exe.string(), "--helper", "register"}, env, "2>&1 >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: Refusing to register " + exe.string() + ": " + c.changed.string() +
                            " can be changed by users other than root. Install the program "
                            "where only root can write.\n");
    EXPECT_FALSE(fs::exists(service));
    EXPECT_FALSE(fs::exists(units / "vortle-helper.socket"));
    ASSERT_EQ(::chown(c.changed.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.changed.c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace helper_service_test
