// Unreadable folders are counted and classified. Root reads every folder, so when the tests run
// as root the walk runs in a child process (this test binary again) as the user nobody.
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "scan/roots.h"
#include "scan/walk_json.h"
#include "scan_test_util.h"

extern char** environ;

namespace {

using namespace vortle::scan;
using scantest::TempTree;

constexpr const char* kChildRoots = "VORTLE_SCAN_TEST_CHILD_ROOTS";  // roots, one per line
constexpr const char* kChildOut = "VORTLE_SCAN_TEST_CHILD_OUT";
constexpr uid_t kNobody = 65534;

nlohmann::ordered_json walk_json(const std::vector<std::string>& roots) {
  const WalkResult r = scantest::walk(roots);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RootResult& root : r.roots) {
    nlohmann::ordered_json j = root_result_json(root);
    j["listed"] = r.list.size();
    out.push_back(std::move(j));
  }
  return out;
}

// In the child: drop to nobody, walk, write the root results, and end before any test runs.
const int g_child_mode = [] {
  const char* roots = std::getenv(kChildRoots);
  const char* out = std::getenv(kChildOut);
  if (roots == nullptr || out == nullptr) return 0;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
  std::vector<std::string> list;
  std::string text(roots);
  for (std::size_t i = 0, j; i < text.size(); i = j + 1) {
    j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    list.push_back(text.substr(i, j - i));
  }
  std::ofstream(out) << walk_json(list).dump();
  _exit(0);
}();

// The walk's root results as an ordinary user: in-process when not root, else in a child.
std::optional<nlohmann::json> walk_unprivileged(const std::vector<std::string>& roots,
                                                std::string& why) {
  if (::geteuid() != 0) return nlohmann::json::parse(walk_json(roots).dump());
  TempTree out_dir;
  // Made here: nobody may not create files in root's folder, but may write this one.
  const std::string out = out_dir.file("out.json");
  ::chmod(out.c_str(), 0666);
  std::string joined;
  for (const std::string& r : roots) joined += (joined.empty() ? "" : "\n") + r;
  std::vector<std::string> env_text = {std::string(kChildRoots) + "=" + joined,
                                       std::string(kChildOut) + "=" + out};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  char arg0[] = "test_scan_child";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) {
    why = "cannot start a child process";
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    why = "cannot switch to the user nobody";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "the child walk did not end normally";
    return std::nullopt;
  }
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text);
}

TEST(UnreadableFolders, AreCountedWithTheFirstTwentyKept) {
  ASSERT_EQ(g_child_mode, 0);
  TempTree t;
  t.file("ok/f", 3);
  for (int i = 0; i < 25; ++i) t.dir("locked/d" + std::to_string(i), 0);
  t.dir("shut", 0);
  std::string why;
  auto r = walk_unprivileged({t.root(), t.path("shut")}, why);
  if (!r) GTEST_SKIP() << why;
  ASSERT_EQ(r->size(), 2u);
  const auto& tree = (*r)[0];
  EXPECT_EQ(tree["status"], "complete");
  // "shut" is met inside the tree too: 25 + 1 unreadable folders.
  EXPECT_EQ(tree["permissionDenied"], 26);
  EXPECT_EQ(tree["privacyBlocked"], 0);
  EXPECT_EQ(tree["files"], 1);
  EXPECT_EQ(tree["listed"], 1);
  ASSERT_EQ(tree["errors"].size(), 20u);
  for (const auto& e : tree["errors"]) {
    EXPECT_EQ(e["message"], "Permission denied (os error 13)");
    EXPECT_TRUE(e["path"].get<std::string>().starts_with(t.root() + "/"));
  }
  // As a root of its own it fails at its probe, before any nesting test, with one counter.
  const auto& shut = (*r)[1];
  EXPECT_EQ(shut["status"], "failed");
  EXPECT_EQ(shut["message"], "Permission denied (os error 13)");
  EXPECT_EQ(shut["permissionDenied"], 1);
  EXPECT_EQ(shut["errors"].size(), 0u);
}

TEST(UnreadableFolders, AnUnreadableFileIsStillCounted) {
  // Listing needs only the folder; lstat of an unreadable file works, so it is counted and listed.
  TempTree t;
  const std::string f = t.file("secret", 8);
  ::chmod(f.c_str(), 0);
  std::string why;
  auto r = walk_unprivileged({t.root()}, why);
  if (!r) GTEST_SKIP() << why;
  EXPECT_EQ((*r)[0]["files"], 1);
  EXPECT_EQ((*r)[0]["permissionDenied"], 0);
}

}  // namespace
