// The helper's service unit confines the daemon as far as its work allows: systemd's own measure
// of its exposure stays at 5.0 or below as shipped and as installed, and a daemon held to the
// unit's capabilities and without new privileges still serves another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_registry.h"
#include "support/shell_run.h"
#include "throwaway_user.h"

namespace vortle::daemon::service_unit_test {
namespace {

namespace fs = std::filesystem;

using Ran = test_support::ShellRun;
using test_support::run_shell;

bool on_path(const std::string& tool) {
  return run_shell("command -v " + tool + " >/dev/null 2>&1").status == 0;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path units_dir() { return fs::path(VORTLE_TEST_SOURCE_DIR) / "../../dist/systemd"; }

std::string program() {
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/vortle").string();
}

// The value of the unit's line `key=` (the first one).
std::string unit_value(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

// "Overall exposure level for NAME: 3.8 OK" as a number; a negative one when it is not said.
double exposure(const std::string& analysis) {
  const std::string head = "Overall exposure level for vortle-helper.service: ";
  const auto at = analysis.find(head);
  if (at == std::string::npos) return -1;
  return std::stod(analysis.substr(at + head.size()));
}

TEST(ServiceUnit, ExposureIsAtMostFiveAsShippedAndAsInstalled) {
  if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing (package systemd)";
  char tmpl[] = "/tmp/vortle-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string shipped = slurp(units_dir() / "vortle-helper.service");
  ASSERT_FALSE(shipped.empty());
  auto installed = platform::render_helper_units(program(), platform::kDefaultHelperSocket);
  ASSERT_TRUE(installed) << installed.error();
  auto elsewhere = platform::render_helper_units(program(), (dir / "h.sock").string());
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  const struct {
    const char* what;
    std::string service;
  } cases[] = {{"as shipped", shipped},
               {"as installed", installed->service},
               {"as installed for another socket", elsewhere->service},
               {"unconfined", "[Service]\nExecStart=" + program() + " --daemon\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / std::to_string(&c - cases);
    fs::create_directories(folder);
    std::ofstream(folder / "vortle-helper.service") << c.service;
    const Ran r = run_shell("systemd-analyze security --offline=true --no-pager '" +
                            (folder / "vortle-helper.service").string() + "' 2>&1");
    const double level = exposure(r.output);
    ASSERT_GE(level, 0) << r.output;
    // The measure is no formality: the bare unit is far above the bound.
    if (std::string(c.what) == "unconfined") {
      EXPECT_GT(level, 9.0) << r.output;
    } else {
      EXPECT_LE(level, 5.0) << r.output;
    }
  }
  fs::remove_all(dir);
}

// The daemon as the unit starts it, where that can be done without a service manager: on the
// socket systemd would hand it, with no new privileges and only the unit's capabilities. Another
// user's request still passes the peer check (which reads that user's process) and is carried
// out with that user's rights; without one of the capabilities it could not be.
TEST(ServiceUnit, TheUnitsCapabilitiesServeAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  if (!on_path("systemd-socket-activate") || !on_path("setpriv"))
    GTEST_SKIP() << "systemd-socket-activate or setpriv is missing";
  auto user = testing::ThrowawayUser::make();
  if (!user) GTEST_SKIP() << "no throw-away user could be made";
  const std::string unit = slurp(units_dir() / "vortle-helper.service");
  ASSERT_EQ(unit_value(unit, "NoNewPrivileges"), "yes");
  // "CAP_CHOWN CAP_SETUID" as setpriv writes a bounding set: "-all,+chown,+setuid".
  std::string unit_caps;
  {
    std::istringstream in(unit_value(unit, "CapabilityBoundingSet"));
    for (std::string cap; in >> cap;) {
      ASSERT_TRUE(cap.starts_with("CAP_")) << cap;
      std::string name = cap.substr(4);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      unit_caps += ",+" + name;
    }
  }
  ASSERT_FALSE(unit_caps.empty());
  char tmpl[] = "/var/tmp/vortle-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::string without_ptrace = unit_caps;
  ASSERT_NE(without_ptrace.find(",+sys_ptrace"), std::string::npos);
  without_ptrace.erase(without_ptrace.find(",+sys_ptrace"), 12);
  const struct {
    const char* what;
    std::string caps;
    bool served;
  } cases[] = {{"the unit's capabilities", unit_caps, true},
               {"without reading other users' processes", without_ptrace, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path here = dir / std::to_string(&c - cases);
    fs::create_directories(here / "files");
    ASSERT_EQ(::chown((here / "files").c_str(), user->uid(), user->gid()), 0);
    const fs::path file = here / "files" / "text.txt";
    {
      std::ofstream out(file);
      for (int i = 0; i < 4000; ++i) out << "line " << i << " of the user's own file\n";
    }
    ASSERT_EQ(::chown(file.c_str(), user->uid(), user->gid()), 0);
    char state_tmpl[] = "/run/vortle-unit-state-XXXXXX";
    ASSERT_NE(::mkdtemp(state_tmpl), nullptr);
    const std::string state = state_tmpl;
    const std::string socket = (here / "helper.sock").string();
    const std::string daemon = "systemd-socket-activate -l " + socket +
                               " --fdname=HelperSocket -E VORTLE_STATE_DIR=" + state +
                               "/state setpriv --no-new-privs --inh-caps=-all --bounding-set=-all" +
                               c.caps + " " + program() + " --daemon";
    const pid_t activator = ::fork();
    if (activator == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c",
              ("exec " + daemon + " >" + (here / "log").string() + " 2>&1").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket)) << slurp(here / "log");
    // As the socket unit makes it: every local user may connect.
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    const Ran r = run_shell("env VORTLE_SOCKET_PATH=" + socket +
                            " setpriv --reuid=" + std::to_string(user->uid()) +
                            " --regid=" + std::to_string(user->gid()) + " --clear-groups " +
                            program() + " --helper compress " + file.string() + " 2>&1");
    ::kill(-activator, SIGTERM);
    int ws = 0;
    ::waitpid(activator, &ws, 0);
    ::kill(-activator, SIGKILL);
    EXPECT_EQ(r.status == 0, c.served) << r.output << slurp(here / "log");
    struct ::stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid()) << "the file keeps its owner";
    fs::remove_all(state);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vortle::daemon::service_unit_test
