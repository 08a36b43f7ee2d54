// Paths a user may hand a run that are not plain folders of quiet files, and the single-file
// commands.
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "brimfold/src/engine.h"
#include "run_fixture.h"
#include "scan/roots.h"

namespace run_test {
namespace {

using namespace vortle::app;
using vortle::brimfold::EngineStep;

// Puts awkward paths through whole runs and checks both the counts the run reports and what is
// left on disk. The single-file commands go through invoke() and are checked against their JSON
// answers and the file's bytes. The case of the unreadable folder spans two processes: the test
// prepares the tree as root, then executes this same binary as another user, where UnprivilegedRun
// does the run and reports back by exit status. The engine's step hook lives outside the fixture,
// so teardown clears it even when an assertion ends a test early.
class BadInput : public RunTest {
 protected:
  void TearDown() override {
    vortle::brimfold::set_step_hook_for_testing({});
    RunTest::TearDown();
  }
};

TEST_F(BadInput, MissingPathFileRootFifoAndAFileWrittenDuringTheRunAreCountedAndNothingIsLost) {
  const fs::path dir = root_ / "d";
  const std::string a = compressible(200000, 1), b = compressible(200000, 2);
  write_old(dir / "a.txt", a);
  write_old(dir / "busy.txt", b);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const fs::path single = root_ / "single.txt";
  const std::string s = compressible(100000, 3);
  write_old(single, s);
  // Another program appends to busy.txt while the engine holds its proved copy.
  vortle::brimfold::set_step_hook_for_testing([&](EngineStep step, const std::string& p) {
    // The hook is called for other files and steps too, so both are matched. The stream is a
    // temporary, closed at the end of this statement, so the appended bytes are in the file before
    // the engine goes on.
    if (step == EngineStep::BeforeOpenCheck && p.ends_with("busy.txt"))
      std::ofstream(p, std::ios::app | std::ios::binary) << "more";
  });
  RunOutput run = process({(root_ / "absent").string(), dir.string(), single.string()}, "compress");
  ASSERT_TRUE(run.outcome.contains("ok")) << run.outcome;
  const Json& done = run.done();
  // The FIFO inside the folder lists nothing; the missing root fails, named with its reason.
  EXPECT_EQ(done["totalFiles"], 4);
  EXPECT_EQ(done["compressedCount"], 2);
  // The four are a.txt, busy.txt, single.txt and the absent root. Two are compressed and the
  // absent root fails; the sum requires busy.txt to land in exactly one counter without fixing
  // which.
  EXPECT_EQ(done["compressedCount"].get<int>() + done["skippedCount"].get<int>() +
                done["alreadyCompressedCount"].get<int>() + done["failedCount"].get<int>(),
            4);
  ASSERT_TRUE(done["failures"].is_array()) << done.dump();
  EXPECT_EQ(done["failures"][0], (Json{{"path", (root_ / "absent").string()},
                                       {"reason", "No such file or directory (os error 2)"}}));
  EXPECT_EQ(done["bytesDone"], done["bytesTotal"]);
  EXPECT_EQ(read_file(dir / "a.txt"), a);
  // Putting the copy made before the append in place would lose "more", so the engine has to leave
  // this file as the other program wrote it.
  EXPECT_EQ(read_file(dir / "busy.txt"), b + "more");
  EXPECT_EQ(read_file(single), s);
  EXPECT_TRUE(is_transparently_compressed(single.string()));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(BadInput, PathWithANulByteFailsAndLeavesTheFileBeforeTheNulAlone) {
  const fs::path file = root_ / "a.txt";
  write_old(file, compressible(200000, 7));
  // The length 5 covers the NUL and "tail". Without it the string would end at the NUL, be empty,
  // and the run would get the ordinary path of a.txt.
  RunOutput run = process({file.string() + std::string("\0tail", 5)}, "compress");
  ASSERT_TRUE(run.outcome.contains("ok")) << run.outcome;
  EXPECT_EQ(run.done()["totalFiles"], 1);
  EXPECT_EQ(run.done()["failedCount"], 1);
  EXPECT_EQ(run.done()["failures"][0]["reason"], vortle::scan::kNulPathMessage);
  EXPECT_FALSE(is_transparently_compressed(file.string()));
}

TEST_F(BadInput, UnreadableFolderFailsAndTheRestIsCompressedForAnUnprivilegedUser) {
  // Root also passes over permission bits, so a folder of mode 0 would still be listed unless the
  // run changes user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
  const fs::path dir = root_ / "u";
  write_old(dir / "open" / "a.txt", compressible(100000, 4));
  write_old(dir / "closed" / "b.txt", compressible(100000, 5));
  ::chown(root_.c_str(), 65534, 65534);
  for (const auto& e : fs::recursive_directory_iterator(root_))
    ::lchown(e.path().c_str(), 65534, 65534);
  ::chmod((dir / "closed").c_str(), 0);
  // The whole run as that user, in a fresh process of its own (this test program again, with
  // only the run below selected).
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is no longer root, setgid would be refused. Status 3
    // means this step failed and 4 that the exec did, which the parent's check for 0 reports.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::setenv("VORTLE_TEST_UNREADABLE_ROOT", dir.c_str(), 1);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=UnprivilegedRun.*", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((dir / "closed").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "closed" / "b.txt"), compressible(100000, 5));
}

// Runs only inside the child process of the test above.
class UnprivilegedRun : public RunTest {};
TEST_F(UnprivilegedRun, CompressesWhatItCanRead) {
  // The parent's fixture made the folder, so its path arrives through the environment.
  const char* dir = std::getenv("VORTLE_TEST_UNREADABLE_ROOT");
  if (dir == nullptr)
    GTEST_SKIP()
        << "runs as part of UnreadableFolderFailsAndTheRestIsCompressedForAnUnprivilegedUser";
  RunOutput run = process({dir}, "compress");
  ASSERT_TRUE(run.outcome.contains("ok")) << run.outcome;
  EXPECT_EQ(run.done()["totalFiles"], 2);  // the folder it could not list counts as one
  EXPECT_EQ(run.done()["compressedCount"], 1);
  EXPECT_EQ(run.done()["failedCount"], 1);
}

class SingleFile : public RunTest {};

TEST_F(SingleFile, CompressRestoreAndTheCompressedFlag) {
  const fs::path p = root_ / "-dash.txt";
  const std::string data = compressible(300000, 6);
  write_old(p, data);
  const std::string path = p.string();
  // A plain file and an absent one both answer false, not an error; undoing an absent file, at the
  // end of this test, is an error.
  EXPECT_EQ(invoke("is_transparently_compressed", {{"src", path}}).outcome, (Json{{"ok", false}}));
  EXPECT_EQ(invoke("is_transparently_compressed", {{"src", (root_ / "absent").string()}}).outcome,
            (Json{{"ok", false}}));
  const Json c = invoke("transparently_compress", {{"src", path}}).outcome;
  ASSERT_TRUE(c.contains("ok")) << c;
  std::vector<std::string> keys;
  for (const auto& [k, v] : c["ok"].items()) keys.push_back(k);
  // The whole key list is compared, so an extra field fails as much as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"compressedSize", "mark", "originalSize"}));
  EXPECT_TRUE(c["ok"]["mark"].get<bool>());
  EXPECT_LT(c["ok"]["compressedSize"], c["ok"]["originalSize"]);
  EXPECT_EQ(invoke("is_transparently_compressed", {{"src", path}}).outcome, (Json{{"ok", true}}));
  EXPECT_EQ(read_file(p), data);
  const Json u = invoke("undo_transparent_compression", {{"src", path}}).outcome;
  ASSERT_TRUE(u.contains("ok")) << u;
  // The names swap meaning on the way back: the restore's originalSize is the compressed size it
  // started from, and uncompressedSize is the full size.
  EXPECT_EQ(u["ok"]["originalSize"], c["ok"]["compressedSize"]);
  EXPECT_EQ(u["ok"]["uncompressedSize"], c["ok"]["originalSize"]);
  EXPECT_EQ(invoke("is_transparently_compressed", {{"src", path}}).outcome, (Json{{"ok", false}}));
  EXPECT_EQ(read_file(p), data);
  EXPECT_EQ(stored_savings(), 0.0);  // single files leave the total alone

  // A file too new for the engine is answered unchanged, never rejected.
  const fs::path fresh = root_ / "fresh.txt";
  // Written directly instead of with write_old, so its modification time is now.
  std::ofstream(fresh) << compressible(100000, 7);
  const Json f = invoke("transparently_compress", {{"src", fresh.string()}}).outcome;
  ASSERT_TRUE(f.contains("ok")) << f;
  EXPECT_FALSE(f["ok"]["mark"].get<bool>());
  EXPECT_EQ(f["ok"]["compressedSize"], f["ok"]["originalSize"]);
  EXPECT_TRUE(invoke("undo_transparent_compression", {{"src", (root_ / "absent").string()}})
                  .outcome.contains("error"));
}

TEST_F(SingleFile, AbortCommandsWithNothingRunningAnswerNull) {
  for (const char* name : {"abort_process", "abort_scan", "abort_estimate", "abort_scan"})
    EXPECT_EQ(invoke(name, Json::object()).outcome, (Json{{"ok", nullptr}})) << name;
  // Four commands ran, one of them abort_process; a scan or estimate abort that also counted here
  // would push this above 1.
  EXPECT_EQ(app_->state.abort_count.load(), 1u);
  auto flag = make_flag();
  app_->state.estimate_cancel.flag = flag;
  app_->state.current_scan.slot.emplace();
  // Taken before the abort, which empties the slot and with it the way to reach this flag.
  auto stop = app_->state.current_scan.slot->stop_flag;
  invoke("abort_estimate", Json::object());
  invoke("abort_scan", Json::object());
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(app_->state.estimate_cancel.flag);  // stays recorded
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(app_->state.current_scan.slot.has_value());
}

}  // namespace
}  // namespace run_test
