/*
 * Checks how the helper's state is reported, how its systemd units are installed and removed, and
 * what the command line prints for each. The fixture redirects the unit folder, the systemctl
 * program and the socket path through environment variables, so the tests steer the code under
 * test by changing files and variables between calls. State has two sources, which the tests vary
 * separately: what lies in the unit folder, and whether something answers on the socket. Tests
 * that install or remove units skip themselves unless run as root. As the environment belongs to
 * the whole process, these tests can't run side by side in threads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fake_helper.h"
#include "lib/helper/helper_cli.h"
#include "lib/helper/helper_registration.h"
#include "lib/helper/helper_socket.h"
#include "platform/root_only_path.h"
#include "platform/service_registry.h"
#include "support/line_server.h"
#include "support/loop_volume.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;
using namespace vortle::lib;

// A private unit folder (the service manager's), a stand-in systemctl that logs its arguments,
// and a socket path where no helper listens unless a test starts one.
class Registry : public ::testing::Test {
 protected:
  // The systemctl variable starts out unset, which the setup test below treats as a machine
  // without a service manager. A test that wants one calls with_systemctl() first. The socket path
  // names a file that is never created, so a connection to it fails with error 2.
  void SetUp() override {
    char tmpl[] = "/tmp/vortle-registry-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    units_ = dir_ + "/units";
    fs::create_directories(units_);
    ::setenv(vortle::platform::kUnitFolderVariable, units_.c_str(), 1);
    // Each run of the script appends its arguments as one line to the calls file, so the file
    // shows both which commands ran and in what order.
    std::ofstream(dir_ + "/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/calls'\n";
    fs::permissions(dir_ + "/systemctl", fs::perms::owner_all);
    ::unsetenv(vortle::platform::kSystemctlVariable);
    absent_ = dir_ + "/absent.sock";
    ::setenv(kSocketPathVariable, absent_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(vortle::platform::kUnitFolderVariable);
    ::unsetenv(vortle::platform::kSystemctlVariable);
    ::unsetenv(kSocketPathVariable);
    fs::remove_all(dir_);
  }
  // Takes effect for calls made after it. The log isn't cleared, so calls() returns everything run
  // since SetUp.
  void with_systemctl() {
    ::setenv(vortle::platform::kSystemctlVariable, (dir_ + "/systemctl").c_str(), 1);
  }
  std::string calls() { return slurp(dir_ + "/calls"); }
  // A file that can't be opened reads as "", so a log that was never written compares equal to no
  // calls at all.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes units that hold just a section heading, enough to be neither missing nor empty, since
  // an empty unit counts as masked. Each flag acts alone, which lets a test build half-finished
  // installs. The link can't be created twice, so clear the folder before enabling again.
  void install(bool socket, bool service, bool enabled) {
    if (socket) std::ofstream(units_ + "/vortle-helper.socket") << "[Socket]\n";
    if (service) std::ofstream(units_ + "/vortle-helper.service") << "[Service]\n";
    if (enabled) {
      fs::create_directories(units_ + "/sockets.target.wants");
      fs::create_symlink(units_ + "/vortle-helper.socket",
                         units_ + "/sockets.target.wants/vortle-helper.socket");
    }
  }
  struct Cli {
    int status;
    std::string out, err;
  };
  // Runs the command line inside the test process, so it sees the variables set by the test, and
  // keeps the two output streams apart so that a test can tell which one a message went to.
  Cli cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = run_helper_cli(args, out, err);
    return {status, out.str(), err.str()};
  }
  // The resolved path of the running test program. Registration run in this process names that
  // program in ExecStart and in the suggested steps, so expected texts are built from it.
  static std::string self() { return fs::read_symlink("/proc/self/exe").string(); }
  std::string dir_, units_, absent_;
};

// A daemon stand-in that answers every line with a bad-line reply, as a helper that admits its
// caller answers the probe's empty line.
struct AnsweringHelper {
  test_support::LineServer server{"vortle-answering", [](int fd, int) {
                                    vortle::lib::LineBuffer buffer;
                                    for (;;) {
                                      auto line = vortle::lib::read_line(fd, buffer);
                                      // The first condition is a failed read, the second a stream
                                      // that ended cleanly between lines. Either ends the
                                      // conversation; without the second check the dereference
                                      // below would have no line to work on.
                                      if (!line || !*line) return;
                                      (void)vortle::lib::write_json_line(
                                          fd, vortle::lib::bad_line_reply("empty"));
                                    }
                                  }};
};

// Each row is checked in three vocabularies: the text about the installed units, the short state,
// and the command line's sentence. They differ on purpose: both a full install and one without its
// link are "notAnswering", while the text tells them apart.
TEST_F(Registry, StateComesFromTheDaemonAndTheInstalledUnits) {
  struct Case {
    // The last row has the socket and its link but no service unit. It reads as "Installed but not
    // enabled", so the link by itself does not make an install enabled.
    bool socket, service, enabled;
    const char* text;
    const char* state;
    const char* cli;  // the one state `--helper status` says
  } cases[] = {
      {false, false, false, "Status: Not Registered", "notInstalled", "Status: Not set up"},
      {true, true, true, "Status: Enabled", "notAnswering", "Status: Installed but not answering"},
      {true, true, false, "Status: Installed but not enabled", "notAnswering",
       "Status: Installed but not answering"},
      {true, false, true, "Status: Installed but not enabled", "notAnswering",
       "Status: Installed but not answering"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row keeps the files of the row before from counting, and makes room
    // for the link, which can't be created over an existing one.
    fs::remove_all(units_);
    fs::create_directories(units_);
    install(c.socket, c.service, c.enabled);
    EXPECT_EQ(helper_status_text(), c.text);
    EXPECT_EQ(helper_state(), c.state) << c.text;
    EXPECT_EQ(cli({"status"}).out, std::string(c.cli) + "; no helper answers at " + absent_ +
                                       " (No such file or directory (os error 2))\n");
  }
  // Whatever is installed, a helper that answers on the socket is the only "enabled".
  AnsweringHelper helper;
  ::setenv(kSocketPathVariable, helper.server.path().c_str(), 1);
  // The units still stand as the last row left them, without a service, yet the state is
  // "enabled": the answer on the socket outweighs the files.
  EXPECT_EQ(helper_state(), "enabled");
  const HelperSetup running = helper_setup();
  EXPECT_EQ(running.label, "running");
  EXPECT_TRUE(running.steps.empty());
  // A missing unit folder reads "Not Found", while the first row's empty folder reads "Not
  // Registered". Neither changes the state while the helper answers.
  fs::remove_all(units_);
  EXPECT_EQ(helper_status_text(), "Status: Not Found");
  EXPECT_EQ(helper_state(), "enabled");
  // No units, yet a helper answers: the command line says the one state that is true.
  EXPECT_EQ(cli({"status"}).out,
            "Status: Running; a helper answers at " + helper.server.path() + "\n");
}

// A listener whose queue another user keeps full never takes the probe in: the probe ends as a
// helper that does not answer instead of waiting for room.
TEST_F(Registry, ProbeOfAFullQueueEndsAsNotAnswering) {
  const std::string path = dir_ + "/full.sock";
  auto listener = local_stream_socket();
  ASSERT_TRUE(listener);
  auto addr = unix_address(path);
  ASSERT_TRUE(addr);
  ASSERT_EQ(::bind(*listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ASSERT_EQ(::listen(*listener, 0), 0);
  // A queue of none still takes one connection; the next waits for room.
  auto filler = connect_socket_path(path);
  // Nothing accepts this connection, so it holds the one place in the queue until it is closed. It
  // has to stay open for the whole probe, or the probe would find room.
  ASSERT_TRUE(filler);
  // The 200 ms bound is what ends the probe here, since room in the queue never comes.
  const HelperProbe probe = probe_helper(path, std::chrono::milliseconds(200));
  // Silent is told apart from an absent helper: something is bound at the path, so the text says
  // that the helper there does not answer, not that no helper answers.
  EXPECT_EQ(probe.presence, HelperPresence::Silent) << probe.text;
  EXPECT_EQ(probe.text, "the helper at " + path + " does not answer");
  ::close(*filler);
  ::close(*listener);
}

// Root runs the file the steps name: a program that users other than root could replace is
// copied first to where only root can write, and set up from there.
TEST_F(Registry, StepsCopyAProgramOthersCouldReplaceFirst) {
  const std::string open_folder = dir_ + "/open", closed = dir_ + "/closed";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  // mkdir applies the umask, so 0777 under a umask of 022 would come out as 0755. Setting the mode
  // again makes the folder truly writable by others, which the copy step depends on.
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
  // Both programs have mode 0755, so the first one is replaceable through its folder alone. The
  // space in the second name is there to test quoting.
  for (const std::string& f : {open_folder + "/vortle", closed + "/my vortle"}) {
    std::ofstream(f) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  }
  const std::string copy =
      std::string("sudo install -m 0755 ") + open_folder + "/vortle " + kRootOnlyProgram;
  // Two steps are expected, in this order: the copy, then the command run from the copy. Naming
  // the original in the second step would make the copy pointless.
  EXPECT_EQ(root_steps(open_folder + "/vortle", "--helper register"),
            (std::vector<std::string>{
                copy, std::string("sudo ") + kRootOnlyProgram + " --helper register"}));
  // With no known program path there is nothing to copy or quote, so the bare name is left for
  // sudo to look up.
  EXPECT_EQ(root_steps(std::nullopt, "--daemon"), std::vector<std::string>{"sudo vortle --daemon"});
  // Only root can change a file of root's in folders of root's (the test's folder as a whole
  // may still sit below one that others can change).
  if (::geteuid() == 0 && vortle::platform::only_root_can_change(closed + "/my vortle")) {
    // One step and no copy. The space makes the path need single quotes for the shell; the path in
    // the open folder above is expected without them.
    EXPECT_EQ(root_steps(closed + "/my vortle", "--daemon"),
              std::vector<std::string>{"sudo '" + closed + "/my vortle' --daemon"});
  }
}

// Follows one machine through three stages: no service manager, a service manager without units,
// and units installed without an answer. The setup is asked for anew at each stage, because a
// HelperSetup describes the moment it was made.
TEST_F(Registry, SetupNamesTheStepsWithTheProgramsFullPath) {
  const std::string exe = self();
  HelperSetup s = helper_setup();
  EXPECT_EQ(s.state, "notInstalled");
  EXPECT_EQ(s.label, "not set up");
  EXPECT_EQ(s.program, exe);
  // No service manager here: the helper is started by hand.
  EXPECT_EQ(s.steps, root_steps(exe, "--daemon"));
  with_systemctl();
  s = helper_setup();
  // A service manager changes the advice, not the state: the step becomes registering instead of
  // running the daemon by hand.
  EXPECT_EQ(s.steps, root_steps(exe, "--helper register"));
  EXPECT_EQ(s.detail,
            "no helper answers at " + absent_ + " (No such file or directory (os error 2))");

  install(true, true, true);
  s = helper_setup();
  EXPECT_EQ(s.state, "notAnswering");
  EXPECT_EQ(s.label, "installed but not answering");
  // With units installed but silent, the advice is to register again and then to look at both
  // units. The last step has no sudo, as it only reads status.
  std::vector<std::string> steps = root_steps(exe, "--helper register");
  steps.push_back("systemctl status vortle-helper.socket vortle-helper.service");
  EXPECT_EQ(s.steps, steps);
  const Json j = s.to_json();
  EXPECT_EQ(j["state"], "notAnswering");
  EXPECT_EQ(j["program"], exe);
  EXPECT_EQ(j["socketPath"], absent_);
  // No text of another system's settings.
  EXPECT_EQ(j.dump().find("System Settings"), std::string::npos);
}

// Goes through registration's outcomes in sequence on one unit folder: success, no answer, no
// service manager, a failing service manager, and no folder. The later stages build on the units
// that the first one installed.
TEST_F(Registry, RegisterInstallsAndEnablesTheUnitsAndWaitsForAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing units needs root";
  // Registering refuses a program that others could replace (tested on its own): this build
  // tree is registered only where it is root's alone.
  if (!vortle::platform::only_root_can_change(self()))
    GTEST_SKIP() << self() << " can be changed by users other than root";
  using std::chrono::milliseconds;
  with_systemctl();
  AnsweringHelper helper;
  ::setenv(kSocketPathVariable, helper.server.path().c_str(), 1);
  EXPECT_EQ(register_helper_service(milliseconds(1)), "enabled");
  // The reload comes first so that systemd reads the new unit files before anything restarts.
  // try-restart touches the service only if it is already running, and restarting the socket makes
  // it listen at the path in the new unit. No "enable" command appears in the log, so the link
  // checked below is made without systemctl.
  EXPECT_EQ(calls(),
            "daemon-reload\ntry-restart vortle-helper.service\nrestart vortle-helper.socket\n");
  // The socket path has to agree in two places: ListenStream in the socket unit and the variable
  // handed to the daemon in the service unit. The line breaks in the searched text make sure that
  // whole lines match, not parts of longer ones.
  const std::string service = slurp(units_ + "/vortle-helper.service");
  EXPECT_NE(service.find("\nExecStart=" + self() + " --daemon\nEnvironment=VORTLE_SOCKET_PATH=" +
                         helper.server.path() + "\n"),
            std::string::npos)
      << service;
  EXPECT_NE(
      slurp(units_ + "/vortle-helper.socket").find("\nListenStream=" + helper.server.path() + "\n"),
      std::string::npos);
  EXPECT_EQ(fs::read_symlink(units_ + "/sockets.target.wants/vortle-helper.socket"),
            units_ + "/vortle-helper.socket");
  EXPECT_EQ(helper_status_text(), "Status: Enabled");
  // Registering over an existing install succeeds as well, so the command can be repeated.
  const Cli ok = cli({"register"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out,
            "Successfully registered daemon. vortle-helper.socket and "
            "vortle-helper.service are installed in " +
                units_ + " and enabled; a helper answers at " + helper.server.path() + ".\n");

  // Installed, but nothing answers: the failure says so and how to look.
  ::setenv(kSocketPathVariable, absent_.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  // An error here does not mean that nothing was done: the units are installed and enabled, and
  // only the answer is missing.
  auto silent = register_helper_service(milliseconds(2));
  ASSERT_FALSE(silent);
  // With an argument of 2 ms the wait has to last at least 40 ms, twenty times as long. This shows
  // that registration keeps waiting for an answer and doesn't give up after one quick try.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));
  EXPECT_EQ(silent.error(), "vortle-helper.socket and vortle-helper.service are installed in " +
                                units_ + " and enabled, but no helper answers at " + absent_ +
                                " (No such file or directory (os error 2)). See: systemctl "
                                "status vortle-helper.socket vortle-helper.service");
  // The units left by the failed call make this "notAnswering"; an empty folder would give
  // "notInstalled".
  EXPECT_EQ(helper_state(), "notAnswering");

  // No service manager: the units are in place, and the helper is started by hand.
  ::unsetenv(vortle::platform::kSystemctlVariable);
  const Cli manual = cli({"register"});
  // The units are in place, but the status is still 1, because the user has to start the helper
  // before it works.
  EXPECT_EQ(manual.status, 1);
  EXPECT_EQ(manual.err, "vortle-helper.socket and vortle-helper.service are installed in " +
                            units_ +
                            " and enabled, but no service manager runs on this machine to start "
                            "them. Start the helper yourself (it keeps running): sudo " +
                            self() + " --daemon\n");

  // A failing service manager is the failure.
  std::ofstream(dir_ + "/systemctl") << "#!/bin/sh\necho 'Access denied' >&2\nexit 4\n";
  // Rewriting the script replaced its text and kept its mode, so it can still be run. It now fails
  // on its first use.
  with_systemctl();
  // The first command is the reload, so its failure is the one reported. The message is made of
  // the command, its exit status and what it wrote to standard error.
  EXPECT_EQ(register_helper_service(milliseconds(1)),
            std::unexpected(
                std::string("systemctl daemon-reload failed (exit status 4): Access denied")));

  // Registration doesn't create a missing unit folder; it reports it and stops.
  fs::remove_all(units_);
  EXPECT_EQ(cli({"register"}).err, "Error: There is no systemd unit folder at " + units_ + ".\n");
}

// What an answer of "enabled" rests on is on the disk: a power cut right after it (the unit
// folder's volume copied as the disk holds it) keeps both units and the enabling link, and one
// right after the removal's answer keeps none of them.
TEST_F(Registry, AnInstallStandsAfterAPowerCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make and mount a loop device";
  if (!vortle::platform::only_root_can_change(self()))
    GTEST_SKIP() << self() << " can be changed by users other than root";
  test_support::LoopVolume vol("ext4", "");
  if (!vol.ok()) GTEST_SKIP() << "no loop-mounted ext4 here: " << vol.why();
  ASSERT_EQ(::mkdir((vol / "units").c_str(), 0755), 0);
  // Puts the empty folder on the disk before registering, so that only registration's own writes
  // are in question. A sync after registering would hide a flush that registration had left out.
  vol.sync();
  const std::string units = vol / "units";
  ::setenv(vortle::platform::kUnitFolderVariable, units.c_str(), 1);
  with_systemctl();
  AnsweringHelper helper;
  ::setenv(kSocketPathVariable, helper.server.path().c_str(), 1);
  ASSERT_EQ(register_helper_service(std::chrono::milliseconds(1)), "enabled");
  // An empty text means the cut and its copy worked. Otherwise it tells what went wrong, and the
  // checks below would have nothing to read.
  const std::string wrong = vol.cut_power();
  ASSERT_TRUE(wrong.empty()) << wrong;
  // Comparing contents, not mere presence, also catches a unit whose name reached the disk before
  // its bytes did.
  for (const char* unit : {"vortle-helper.service", "vortle-helper.socket"})
    EXPECT_EQ(slurp(vol.in_copy(std::string("units/") + unit)), slurp(units + "/" + unit)) << unit;
  // With an error code a missing link becomes a failed check with a reason, where the throwing
  // form would raise an exception. The link holds the live folder's path as text, so the expected
  // target is not inside the copy.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(vol.in_copy("units/sockets.target.wants/vortle-helper.socket"), ec),
            units + "/vortle-helper.socket")
      << ec.message();

  // And the removal, once answered, is the disk's too.
  ASSERT_EQ(unregister_helper(), "Successfully unregistered daemon.");
  const std::string again = vol.cut_power();
  ASSERT_TRUE(again.empty()) << again;
  // symlink_status looks at the link itself. Following it would lead to the live socket unit,
  // which is gone by now, so a link left behind in the copy would pass for a missing one.
  for (const char* name : {"vortle-helper.service", "vortle-helper.socket",
                           "sockets.target.wants/vortle-helper.socket"})
    EXPECT_EQ(fs::symlink_status(vol.in_copy(std::string("units/") + name)).type(),
              fs::file_type::not_found)
        << name;
}

// Giving up root can't be undone in this process, so a forked child does it and sends its result
// back through a pipe.
TEST_F(Registry, RegisteringAsAnOrdinaryUserSaysTheExactCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first: once the user id is no longer root's, changing the group would be
    // refused. If either call fails the child writes nothing, and the comparison below fails on an
    // empty text.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    auto r = register_from_command_line();
    const std::string text = r ? "ok" : r.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    // _exit skips the test's teardown and exit handlers, which belong to the parent. A normal
    // return would let the child carry on as a second test run.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes once the child has exited. That needs the parent's own
  // write end closed beforehand, or read would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  // The steps are joined with " && " into one line to paste. If this program could be replaced by
  // others there are two steps, copy and register, and the second runs only if the first worked.
  std::string run;
  for (const std::string& step : root_steps(self(), "--helper register"))
    run += (run.empty() ? "" : " && ") + step;
  EXPECT_EQ(got, "Error: Setting up the helper needs root. Run: " + run);
  // The refusal comes before any unit is written.
  EXPECT_FALSE(fs::exists(units_ + "/vortle-helper.socket"));
}

// A unit masked as `systemctl mask` leaves it (a link to /dev/null), or empty, is never started:
// the helper is not set up, the steps unmask it first, registering does not write over the mask
// and unregistering leaves it. A link that leads nowhere is no unit either.
TEST_F(Registry, MaskedOrDanglingUnitsAreNoInstall) {
  const std::string exe = self();
  const std::string service = units_ + "/vortle-helper.service";
  const std::string socket = units_ + "/vortle-helper.socket";
  const std::string none =
      "no helper answers at " + absent_ + " (No such file or directory (os error 2))";
  struct Case {
    const char* what;
    // Runs after install(true, false, true), so the socket unit and its link exist and the
    // service's name is still free.
    std::function<void()> make;
    const char* text;
    const char* masked;  // what the setup's steps unmask; none when not masked
  } cases[] = {
      {"service masked", [&] { fs::create_symlink("/dev/null", service); },
       "Status: Not Registered (vortle-helper.service masked)", "vortle-helper.service"},
      {"service empty", [&] { std::ofstream(service, std::ios::trunc); },
       "Status: Not Registered (vortle-helper.service masked)", "vortle-helper.service"},
      {"both masked",
       [&] {
         // The socket unit already exists and create_symlink doesn't replace files, so it has to
         // go first.
         fs::remove(socket);
         fs::create_symlink("/dev/null", socket);
         fs::create_symlink("/dev/null", service);
       },
       "Status: Not Registered (vortle-helper.socket, vortle-helper.service masked)",
       "vortle-helper.socket vortle-helper.service"},
      {"service dangling", [&] { fs::create_symlink(dir_ + "/gone.service", service); },
       "Status: Installed but not enabled", nullptr},
  };
  with_systemctl();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(units_);
    fs::create_directories(units_);
    install(true, false, true);
    c.make();
    EXPECT_EQ(helper_status_text(), c.text);
    const HelperSetup s = helper_setup();
    // A dangling service link counts as a missing service, which gives the same result as the
    // socket-and-link row of the state test. There is no mask to lift, so the steps are not
    // compared.
    if (c.masked == nullptr) {
      EXPECT_EQ(s.state, "notAnswering");
      continue;
    }
    EXPECT_EQ(s.state, "notInstalled");
    EXPECT_EQ(s.label, "not set up");
    std::vector<std::string> steps = root_steps(exe, "--helper register");
    // Unmasking goes before all the root steps, including a possible copy, because registering
    // refuses while a mask stands.
    steps.insert(steps.begin(), std::string("sudo systemctl unmask ") + c.masked);
    EXPECT_EQ(s.steps, steps);
    EXPECT_NE(
        s.detail.find(" masked in " + units_ + ", so systemd never starts the helper; " + none),
        std::string::npos)
        << s.detail;
  }

  // Everything above only reads state and runs as any user. Root is needed from here on.
  if (::geteuid() != 0) GTEST_SKIP() << "registering needs root";
  fs::remove_all(units_);
  fs::create_directories(units_);
  fs::create_symlink("/dev/null", service);
  EXPECT_EQ(register_helper_service(std::chrono::milliseconds(1)),
            std::unexpected(std::string(
                "vortle-helper.service is masked in " + units_ +
                ", so systemd never starts the helper. Unmask first: sudo systemctl unmask "
                "vortle-helper.service.")));
  // The link itself is read back. Opening the unit for writing would have followed it to
  // /dev/null, and replacing it would have removed the administrator's mask.
  EXPECT_EQ(fs::read_symlink(service), "/dev/null");
  EXPECT_FALSE(fs::exists(socket));
  // The log covers the whole test, so neither the refused registration nor the setup queries above
  // ran systemctl.
  EXPECT_EQ(calls(), "");
  // Adds the socket unit and its link beside the masked service. Unregistering has to remove these
  // two and leave the mask.
  install(true, false, true);
  EXPECT_EQ(unregister_helper(), "Successfully unregistered daemon.");
  EXPECT_EQ(fs::read_symlink(service), "/dev/null");
  EXPECT_FALSE(fs::exists(socket));
  // is_symlink is needed because exists follows the link. With the socket unit gone, exists would
  // say false even if the link were still there.
  EXPECT_FALSE(fs::is_symlink(units_ + "/sockets.target.wants/vortle-helper.socket"));
}

TEST_F(Registry, UnitsCarryOnlyPathsTheyCanHold) {
  auto units =
      vortle::platform::render_helper_units("/opt/vortle/bin/vortle", "/var/run/com.vortle.sock");
  ASSERT_TRUE(units);
  // The path was given under /var/run and comes out under /run.
  EXPECT_NE(units->socket.find("\nListenStream=/run/com.vortle.sock\n"), std::string::npos);
  // The daemon finds its activated socket by this name, so the unit and the daemon must agree on
  // it.
  EXPECT_NE(units->socket.find("\nFileDescriptorName=HelperSocket\n"), std::string::npos);
  EXPECT_NE(units->service.find("\nExecStart=/opt/vortle/bin/vortle --daemon\n"),
            std::string::npos);
  EXPECT_NE(units->service.find("\nRestart=on-failure\n"), std::string::npos);
  // No variable is written for this path, while the register test's own socket path gets an
  // Environment line.
  EXPECT_EQ(units->service.find("Environment="), std::string::npos);
  // Each text is tried as the program and as the socket path. systemd would read them differently
  // from a plain path: a space splits arguments, % starts a specifier, $ a variable, quotes and
  // backslashes are syntax, and a line break begins a new setting. Refusing them avoids having to
  // escape them.
  for (const char* bad : {"relative/vortle", "/opt/my vortle", "/opt/%n", "/opt/$HOME", "/opt/a\"b",
                          "/opt/a\\b", "/opt/a\nExecStartPre=/bin/sh"}) {
    EXPECT_FALSE(vortle::platform::render_helper_units(bad, "/run/x.sock")) << bad;
    EXPECT_FALSE(vortle::platform::render_helper_units("/usr/bin/vortle", bad)) << bad;
  }
}

TEST_F(Registry, Unregister) {
  if (::geteuid() != 0) GTEST_SKIP() << "removing units needs root";
  install(true, true, true);
  with_systemctl();
  EXPECT_EQ(unregister_helper(), "Successfully unregistered daemon.");
  // Units are stopped while systemd still knows them, and the reload comes last so that it forgets
  // the removed files.
  EXPECT_EQ(calls(), "stop vortle-helper.socket vortle-helper.service\ndaemon-reload\n");
  EXPECT_EQ(helper_status_text(), "Status: Not Registered");
  EXPECT_FALSE(fs::exists(units_ + "/sockets.target.wants/vortle-helper.socket"));
  fs::remove_all(units_);
  const Cli c = cli({"unregister"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Error: There is no systemd unit folder at " + units_ + ".\n");
  EXPECT_EQ(c.out, "");
}

TEST_F(Registry, CommandLineUsage) {
  const std::string usage =
      "usage: --helper status|register|unregister|compress <path>|restore <path>\n";
  // No argument, a wrong capital and a shortened word all end in the general usage text: commands
  // must match exactly.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"Status"}, {"compres"}}) {
    const Cli c = cli(args);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, usage);
    EXPECT_EQ(c.out, "");
  }
  // A known command without its path gets the usage of that command alone.
  EXPECT_EQ(cli({"compress"}).err, "usage: --helper compress <path>\n");
  EXPECT_EQ(cli({"restore"}).err, "usage: --helper restore <path>\n");
}

TEST_F(Registry, CommandLineRequests) {
  FakeHelper helper;
  ::setenv(kSocketPathVariable, helper.path().c_str(), 1);
  // Words after the path are ignored and do not make the request fail.
  Cli c = cli({"restore", "/p", "ignored"});
  EXPECT_EQ(c.status, 0);
  const Json reply = Json::parse(c.out);
  EXPECT_EQ(reply["result"]["connection"], 1);
  // Standard output carries the reply as one line of JSON with sorted keys, the form json_line
  // gives, so scripts can parse it.
  EXPECT_EQ(c.out, json_line(reply));
  // The recorded line has two characters in front of the JSON, which are dropped before parsing.
  const Json sent = Json::parse(helper.lines().at(0).substr(2));
  EXPECT_EQ(sent["file"]["path"], "/p");
  EXPECT_EQ(sent["mode"], "restore");

  // Only a done compress or restore, or a file left unchanged on purpose, is a success.
  const struct {
    const char* mode;
    const char* reply;
    // Success needs a full result, not just a familiar action. "compressed" with only originalSize
    // is a failure, while "restored" with both sizes passes.
    bool failure;
  } replies[] = {
      {"compress", R"j({"type":"error","id":1,"error":"no"})j", true},
      {"compress", R"j({"type":"result","id":1})j", true},
      {"compress",
       R"j({"type":"result","result":{"action":"unchanged","originalSize":4096,"reason":"inUse"}})j",
       false},
      {"compress", R"j({"type":"result","result":{"action":"verifyFailed","algo":"Zlib(5)"}})j",
       true},
      {"compress", R"j({"type":"result","result":{"action":"cancelled"}})j", true},
      {"compress", R"j({"type":"result","result":{"action":"compressed","originalSize":4096}})j",
       true},
      {"restore", R"j({"type":"result","result":{"action":"cancelled"}})j", true},
      {"restore",
       R"j({"type":"result","result":{"action":"restored","compressedSize":1,"originalSize":2}})j",
       false},
  };
  for (const auto& r : replies)
    EXPECT_EQ(cli_reply_text(Json::parse(r.reply), r.mode).failure, r.failure) << r.reply;
  // A reply without a result is shown as it came, as JSON with its keys sorted, so "id" moves
  // ahead of "type".
  EXPECT_EQ(cli_reply_text(Json::parse(R"j({"type":"result","id":1})j"), "compress").text,
            R"j({"id":1,"type":"result"})j");

  ::setenv(kSocketPathVariable, (dir_ + "/absent.sock").c_str(), 1);
  c = cli({"compress", "/p"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err,
            "Daemon request failed: No such file or directory (os error 2); the helper is "
            "not running at " +
                dir_ + "/absent.sock\n");
  ::unsetenv(kSocketPathVariable);
}

}  // namespace
}  // namespace helper_test
