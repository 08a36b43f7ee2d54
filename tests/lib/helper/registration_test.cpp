#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_helper.h"
#include "lib/helper/helper_cli.h"
#include "lib/helper/helper_registration.h"
#include "lib/helper/helper_socket.h"
#include "platform/service_registry.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;
using namespace vortle::lib;

// A private service registry folder, with the helper's state file written as given.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vortle-registry-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv(vortle::platform::kServiceRegistryVariable, dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(vortle::platform::kServiceRegistryVariable);
    fs::remove_all(dir_);
  }
  void state(const std::string& text) {
    std::ofstream(dir_ + "/" + kHelperPlistName + ".state") << text;
  }
  int login_items_opened() {
    std::ifstream in(dir_ + "/login-items-opened");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  struct Cli {
    int status;
    std::string out, err;
  };
  Cli cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = run_helper_cli(args, out, err);
    return {status, out.str(), err.str()};
  }
  std::string dir_;
};

TEST_F(Registry, StatusTexts) {
  struct Case {
    const char* state;
    const char* text;
    const char* helper_state;
  } cases[] = {
      {"", "Status: Not Registered", "notInstalled"},
      {"status=1\n", "Status: Enabled", "enabled"},
      {"status=2\n", "Status: Requires Approval", "requiresApproval"},
      {"status=3\n", "Status: Not Found", "notInstalled"},
      {"status=9\n", "Status: Unknown", "notInstalled"},
  };
  // The command line also says whether a daemon answers on the socket (here: none does).
  const std::string absent = dir_ + "/absent.sock";
  ::setenv(kSocketPathVariable, absent.c_str(), 1);
  for (const auto& c : cases) {
    state(c.state);
    EXPECT_EQ(helper_status_text(), c.text);
    EXPECT_EQ(helper_state(), c.helper_state);
    EXPECT_EQ(cli({"status"}).out, std::string(c.text) + "; no helper answers at " + absent +
                                       " (No such file or directory (os error 2))\n");
  }
  ::unsetenv(kSocketPathVariable);
  fs::remove_all(dir_);
  EXPECT_EQ(helper_status_text(), "Status: Not Found");
}

TEST_F(Registry, RegisterWaitsThenAnswersByStatus) {
  using std::chrono::milliseconds;
  state("onRegister=1\n");
  EXPECT_EQ(register_helper_service(milliseconds(1)), "enabled");
  EXPECT_EQ(helper_state(), "enabled");

  state("");
  EXPECT_EQ(register_helper_service(milliseconds(1)), "requiresApproval");
  EXPECT_EQ(login_items_opened(), 1);

  // A failed registration still counts when the status says so.
  state("status=1\nregisterError=boom\n");
  EXPECT_EQ(register_helper_service(milliseconds(1)), "enabled");

  state("onRegister=0\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      register_helper_service(milliseconds(2)),
      std::unexpected(std::string("Registration did not take effect (Status: Not Registered)")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));

  state("registerError=The helper is damaged.\n");
  EXPECT_EQ(register_helper_service(milliseconds(1)),
            std::unexpected(std::string("The helper is damaged.")));

  state("onRegister=7\n");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(register_helper_service(std::chrono::seconds(1)),
            std::unexpected(std::string("Registration did not take effect (Status: Unknown)")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));
  EXPECT_EQ(login_items_opened(), 1);
}

TEST_F(Registry, Unregister) {
  state("status=1\n");
  EXPECT_EQ(unregister_helper(), "Successfully unregistered daemon.");
  EXPECT_EQ(helper_status_text(), "Status: Not Registered");
  state("status=1\nunregisterError=Operation not permitted\n");
  EXPECT_EQ(unregister_helper(), std::unexpected(std::string("Error: Operation not permitted")));
  const Cli c = cli({"unregister"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Error: Operation not permitted\n");
  EXPECT_EQ(c.out, "");
}

TEST_F(Registry, CommandLineRegister) {
  state("onRegister=1\n");
  EXPECT_EQ(cli({"register"}).out, "Successfully registered daemon.\n");

  state("");
  Cli c = cli({"register"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Approve Vortle in System Settings > General > Login Items, then try again.\n");
  EXPECT_EQ(login_items_opened(), 1);

  state("onRegister=0\n");
  EXPECT_EQ(cli({"register"}).err, "Registration did not take effect (Status: Not Registered)\n");
  state("registerError=denied\n");
  EXPECT_EQ(cli({"register"}).err, "Error: denied\n");
}

TEST_F(Registry, CommandLineUsage) {
  const std::string usage =
      "usage: --helper status|register|unregister|compress <path>|restore <path>\n";
  for (auto args : std::vector<std::vector<std::string>>{{}, {"Status"}, {"compres"}}) {
    const Cli c = cli(args);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, usage);
    EXPECT_EQ(c.out, "");
  }
  EXPECT_EQ(cli({"compress"}).err, "usage: --helper compress <path>\n");
  EXPECT_EQ(cli({"restore"}).err, "usage: --helper restore <path>\n");
}

TEST_F(Registry, CommandLineRequests) {
  FakeHelper helper;
  ::setenv(kSocketPathVariable, helper.path().c_str(), 1);
  Cli c = cli({"restore", "/p", "ignored"});
  EXPECT_EQ(c.status, 0);
  const Json reply = Json::parse(c.out);
  EXPECT_EQ(reply["result"]["connection"], 1);
  EXPECT_EQ(c.out, json_line(reply));
  const Json sent = Json::parse(helper.lines().at(0).substr(2));
  EXPECT_EQ(sent["file"]["path"], "/p");
  EXPECT_EQ(sent["mode"], "restore");

  EXPECT_EQ(cli_reply_text(Json::parse(R"j({"type":"error","id":1,"error":"no"})j")).failure, true);
  EXPECT_EQ(cli_reply_text(Json::parse(R"j({"type":"result","id":1})j")).text,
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
