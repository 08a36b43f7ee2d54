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

// Runs `argv` with `env` added to this process's environment; its output and status.
Outcome run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  std::string cmd;
  for (const auto& e : env) cmd += e + " ";
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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

}  // namespace
}  // namespace helper_service_test
