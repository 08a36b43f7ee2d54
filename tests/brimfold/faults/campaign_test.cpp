// Each file-touching call of one compress, one recompress, one restore and one photo conversion is
// made to fail in turn, the n-th call of each kind for every n: every call with EIO (but close:
// the kernel frees a descriptor whatever close answers), and every call that changes the file
// system with ENOSPC as well; and the process is killed at each call that changes the file
// system (a kill at a call that only looks leaves the disk as a kill at the next change does).
// After each run the file must read back byte for byte with its attributes, flags and mode, an
// answer of success must hold (and let no name go after a failed flush), and a clean restore must
// give the original bytes. A failing case
// names the operation, the call, its number and what was done there.
//
// The runs are forks of this process, which therefore starts no thread pool of its own: the
// failed calls run one after another in one child, each kill in a child of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brimfold/src/engine.h"
#include "fault_injector.h"
#include "images/convert.h"
#include "images/fixtures.h"
#include "platform/clonefile.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace {

namespace br = vortle::brimfold;
namespace pf = vortle::platform;

constexpr int kShow = pf::XATTR_NOFOLLOW | pf::XATTR_SHOWCOMPRESSION;

// Runs `fn` in a forked child and answers its exit status (-1 for a child that was killed), so
// that this process never starts the engine's threads.
int in_child(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the child of one case answered: nothing when it was killed.
struct Answer {
  bool answered = false;
  bool success = false;
  bool fired = false;
  bool removed_after_fired = false;
  char message[240] = {};
};

// The bytes as the system reads them (a compressed file decoded); nothing when a read fails.
std::optional<std::string> read_decoded(const std::string& path) {
  auto f = pf::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The file's visible attributes, names and values.
std::map<std::string, std::string> user_attributes(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  auto n = pf::listxattr(path.c_str(), names, sizeof names, pf::XATTR_NOFOLLOW);
  if (!n) return {{"(listxattr failed)", std::strerror(n.error())}};
  for (std::size_t i = 0; i < *n; i += std::strlen(names + i) + 1) {
    char value[4096];
    auto v = pf::getxattr(path.c_str(), names + i, value, sizeof value, 0, pf::XATTR_NOFOLLOW);
    out[names + i] = v ? std::string(value, *v) : "(unreadable)";
  }
  return out;
}

struct Look {
  std::string bytes;  // decoded
  std::map<std::string, std::string> attributes;
  std::uint32_t flags = 0;  // without UF_COMPRESSED
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool compressed = false;
};

// How the file at `path` looks to a user; a text saying what failed otherwise.
std::optional<Look> look_at(const std::string& path, std::string& why) {
  auto st = pf::lstat(path.c_str());
  if (!st) {
    why = "lstat: " + std::string(std::strerror(st.error()));
    return std::nullopt;
  }
  auto bytes = read_decoded(path);
  if (!bytes) {
    why = "its bytes do not read";
    return std::nullopt;
  }
  return Look{*bytes,
              user_attributes(path),
              st->st_flags & ~pf::UF_COMPRESSED,
              st->st_mode,
              st->st_uid,
              st->st_gid,
              (st->st_flags & pf::UF_COMPRESSED) != 0};
}

// The raw Linux contents, as a program outside the emulation sees them.
std::string raw_contents(const std::string& path) { return fixtures::read_file(path); }

std::string differences(const Look& want, const Look& got) {
  std::string d;
  if (got.bytes != want.bytes)
    d += " bytes differ (" + std::to_string(got.bytes.size()) + " of " +
         std::to_string(want.bytes.size()) + ");";
  if (got.attributes != want.attributes) d += " attributes differ;";
  if (got.flags != want.flags) d += " flags " + std::to_string(got.flags) + ";";
  if (got.mode != want.mode || got.uid != want.uid || got.gid != want.gid) d += " mode or owner;";
  return d;
}

// A plain file holding the original bytes with nothing of a compressed form.
std::string plain_differences(const std::string& path, const Look& want) {
  std::string why;
  auto got = look_at(path, why);
  if (!got) return " " + why + ";";
  std::string d = differences(want, *got);
  if (got->compressed) d += " still compressed;";
  if (raw_contents(path) != want.bytes) d += " its raw contents are not the bytes;";
  if (pf::getxattr(path.c_str(), pf::XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, kShow))
    d += " a resource fork is left;";
  return d;
}

struct Operation {
  std::string name;
  std::string file;  // the name of the file in its folder
  // Makes the file in `dir`; false when the operation cannot be run here.
  std::function<bool(const std::string& dir)> make;
  // The operation on the file in `dir`: success or not, and what it said.
  std::function<bool(const std::string& dir, std::string& said)> run;
  // The file the operation leaves on success, compressed or not, when it is the same name.
  std::optional<bool> compressed_after;
};

bool compress_at(const std::string& path, int level, bool recompress, std::string& said) {
  auto options = br::level_options(static_cast<std::uint8_t>(level), recompress);
  options.min_age.reset();
  auto r = br::compress_path(path, options, nullptr);
  if (!r) {
    said = r.error().message;
    return false;
  }
  said = r->get_if<br::CompressOutcome::Compressed>() != nullptr ? "compressed" : "not compressed";
  return r->get_if<br::CompressOutcome::Compressed>() != nullptr;
}

bool restore_at(const std::string& path, std::string& said) {
  auto r = br::restore_path(path);
  said = r ? "restored" : r.error().message;
  return r.has_value();
}

// Text that is worth compressing, two chunks of it.
std::string text(std::size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i)
    s += "line " + std::to_string(i * 7919 % 1000) + " of the fixture\n";
  s.resize(n);
  return s;
}

bool make_text(const std::string& path) {
  fixtures::write_file(path, text(100000));
  fixtures::age(path, 7200);
  return ::chmod(path.c_str(), 0640) == 0 &&
         pf::setxattr(path.c_str(), "org.example.note", "kept", 4, 0, pf::XATTR_NOFOLLOW);
}

bool make_compressed(const std::string& path, int level) {
  if (!make_text(path)) return false;
  return in_child([&] {
           std::string said;
           return compress_at(path, level, false, said) ? 0 : 1;
         }) == 0;
}

std::vector<Operation> operations() {
  std::vector<Operation> ops;
  ops.push_back({"compress", "f.txt", [](const std::string& d) { return make_text(d + "/f.txt"); },
                 [](const std::string& d, std::string& said) {
                   return compress_at(d + "/f.txt", 1, false, said);
                 },
                 true});
  ops.push_back({"recompress", "f.txt",
                 [](const std::string& d) { return make_compressed(d + "/f.txt", 1); },
                 [](const std::string& d, std::string& said) {
                   return compress_at(d + "/f.txt", 5, true, said);
                 },
                 true});
  ops.push_back(
      {"restore", "f.txt",
       [](const std::string& d) {
         // Flags beside the compressed one come back with the file.
         const std::string p = d + "/f.txt";
         if (!make_compressed(p, 5)) return false;
         auto st = pf::lstat(p.c_str());
         return st &&
                pf::lchflags(p.c_str(), st->st_flags | pf::UF_HIDDEN | pf::UF_NODUMP).has_value();
       },
       [](const std::string& d, std::string& said) { return restore_at(d + "/f.txt", said); },
       false});
  // The tools are found before any call is failed.
  const std::string cjxl = fixtures::tool("cjxl").value_or(""),
                    djxl = fixtures::tool("djxl").value_or("");
  ops.push_back({"photo conversion", "p.jpg",
                 [=](const std::string& d) {
                   return !cjxl.empty() && !djxl.empty() && fixtures::make_jpeg(d + "/p.jpg") &&
                          ::chmod((d + "/p.jpg").c_str(), 0640) == 0;
                 },
                 [=](const std::string& d, std::string& said) {
                   auto o = vortle::images::convert_to_jxl(d + "/p.jpg", cjxl, djxl, 1);
                   said = vortle::images::image_outcome_json(o);
                   return o.kind == vortle::images::ImageOutcome::Kind::Converted;
                 },
                 std::nullopt});
  return ops;
}

// Reads everything the other end of `fd` writes until it closes it.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

void write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

class Campaign : public ::testing::Test {
 protected:
  fixtures::TempDir root;
  std::string model, work, staging;

  void SetUp() override {
    model = root / "model";
    work = root / "work";
    staging = root / "staging";
    ASSERT_EQ(::mkdir(model.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    // Clones are staged in a folder of the test's own, emptied between runs.
    ::setenv("TMPDIR", staging.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // A fresh folder holding a clone of the model file (its form and state included).
  bool reset(const Operation& op) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    for (const auto& e : std::filesystem::directory_iterator(staging, ec))
      std::filesystem::remove_all(e.path(), ec);
    const std::string from = model + "/" + op.file, to = work + "/" + op.file;
    return ::mkdir(work.c_str(), 0755) == 0 &&
           pf::clonefile(from.c_str(), to.c_str(), pf::CLONE_NOFOLLOW | pf::CLONE_ACL).has_value();
  }

  // One run of the operation in this process under `plan`.
  Answer run_here(const Operation& op, const faults::Plan& plan) {
    std::string said;
    faults::arm(plan);
    const bool ok = op.run(work, said);
    faults::disarm();
    Answer a;
    a.answered = true;
    a.success = ok;
    a.fired = faults::fired();
    a.removed_after_fired = faults::removed_after_fired();
    std::strncpy(a.message, said.c_str(), sizeof a.message - 1);
    return a;
  }

  // The counting run, in a child: its answer, the counts and the changes.
  Answer count(const Operation& op, std::vector<unsigned>& counts,
               std::vector<faults::Change>& changes) {
    int fds[2];
    if (!reset(op) || ::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const Answer a = run_here(op, {});
      const auto c = faults::counts();
      const auto ch = faults::changes();
      const std::size_t n = ch.size();
      write_all(fds[1], &a, sizeof a);
      write_all(fds[1], c.data(), c.size() * sizeof c[0]);
      write_all(fds[1], &n, sizeof n);
      write_all(fds[1], ch.data(), n * sizeof ch[0]);
      ::_exit(0);
    }
    ::close(fds[1]);
    const std::string got = read_all(fds[0]);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    Answer a;
    const std::size_t kinds = faults::call_names().size();
    std::size_t at = sizeof a + kinds * sizeof(unsigned), n = 0;
    if (got.size() < at + sizeof n) return {};
    std::memcpy(&a, got.data(), sizeof a);
    counts.resize(kinds);
    std::memcpy(counts.data(), got.data() + sizeof a, kinds * sizeof(unsigned));
    std::memcpy(&n, got.data() + at, sizeof n);
    at += sizeof n;
    if (got.size() != at + n * sizeof(faults::Change)) return {};
    changes.resize(n);
    std::memcpy(changes.data(), got.data() + at, n * sizeof(faults::Change));
    return a;
  }

  // What is wrong after a run; empty when nothing is.
  std::string check(const Operation& op, const Look& want, const Answer& a) {
    const std::string path = work + "/" + op.file;
    if (op.name == "photo conversion") return check_photo(want, a);
    std::string why;
    auto got = look_at(path, why);
    if (!got) return " " + why + ";";
    std::string d;
    if (a.success && op.compressed_after && got->compressed != *op.compressed_after)
      d += std::string(" answered success but the file is ") +
           (got->compressed ? "compressed;" : "not compressed;");
    // A restore that answers success has left a plain file with nothing of the form.
    d += a.success && op.compressed_after == false ? plain_differences(path, want)
                                                   : differences(want, *got);
    if (!d.empty()) return d;
    if (!got->compressed) return plain_differences(path, want);
    // A clean restore gives the original back.
    std::string said;
    if (!restore_at(path, said)) return " a clean restore failed: " + said + ";";
    return plain_differences(path, want);
  }

  std::string check_photo(const Look& want, const Answer& a) {
    const std::string jpg = work + "/p.jpg", jxl = work + "/p.jxl";
    const bool has_jpg = fixtures::exists(jpg), has_jxl = fixtures::exists(jxl);
    if (a.success && (has_jpg || !has_jxl)) return " answered converted but p.jxl is not alone;";
    std::string why;
    if (has_jpg) {
      auto got = look_at(jpg, why);
      return got ? differences(want, *got) : " " + why + ";";
    }
    if (!has_jxl) return " the photo is gone;";
    auto back = vortle::images::restore_from_jxl(jxl, *fixtures::tool("djxl"));
    if (back.kind != vortle::images::ImageOutcome::Kind::Converted)
      return " p.jxl does not restore: " + vortle::images::image_outcome_json(back) + ";";
    auto got = look_at(jpg, why);
    if (!got) return " " + why + " after the restore of p.jxl;";
    return differences(want, *got);
  }

  static bool flush_calls(std::size_t call) {
    const std::string& name = faults::call_names()[call];
    return name == "fsync" || name == "fdatasync";
  }

  static std::string label(const Operation& op, std::size_t call, unsigned nth,
                           const std::string& what) {
    return op.name + ": " + faults::call_names()[call] + " #" + std::to_string(nth) + " " + what;
  }

  static std::string failure(const std::string& label, const Answer& a, const std::string& wrong) {
    return label + (a.answered ? std::string(" (answered: ") + a.message + ")" : std::string()) +
           ":" + wrong;
  }

  // Every call of every kind failed in turn with EIO, and every call that changes the file system
  // with ENOSPC as well, in one child that stays warm from case to case; it reports each case
  // before it runs it, so that one that hangs is named.
  std::vector<std::string> fail_each_call(const Operation& op, const Look& want,
                                          const std::vector<unsigned>& counts,
                                          const std::vector<faults::Change>& changes,
                                          unsigned& runs) {
    struct Case {
      std::string label;
      faults::Plan plan;
    };
    std::vector<Case> cases;
    const auto& names = faults::call_names();
    for (std::size_t call = 0; call < names.size(); ++call) {
      // An error skips the call; the kernel frees a descriptor whatever close answers.
      if (names[call] == "close") continue;
      for (unsigned n = 1; n <= counts[call]; ++n)
        cases.push_back({label(op, call, n, "EIO"), {faults::Action::Fail, call, n, EIO}});
    }
    for (const faults::Change& c : changes)
      cases.push_back(
          {label(op, c.call, c.nth, "ENOSPC"), {faults::Action::Fail, c.call, c.nth, ENOSPC}});
    int fds[2];
    if (::pipe(fds) != 0) return {"no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::alarm(100);
      for (const Case& c : cases) {
        const std::string start = "S" + c.label + "\n";
        write_all(fds[1], start.data(), start.size());
        std::string wrong = " the fixture could not be set up;";
        Answer a;
        if (reset(op)) {
          a = run_here(op, c.plan);
          wrong = check(op, want, a);
          // A flush that failed confirmed nothing: a success that let a name go after it would
          // hold only until the power goes.
          if (a.success && a.removed_after_fired && flush_calls(c.plan.call))
            wrong += " answered success though a name was removed after a failed flush;";
        }
        if (!wrong.empty()) {
          const std::string line = "F" + failure(c.label, a, wrong) + "\n";
          write_all(fds[1], line.data(), line.size());
        }
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    const std::string got = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> failures;
    std::string last;
    for (std::size_t at = 0; at < got.size();) {
      std::size_t end = got.find('\n', at);
      if (end == std::string::npos) end = got.size();
      const std::string line = got.substr(at, end - at);
      if (line[0] == 'S') {
        last = line.substr(1);
        ++runs;
      } else {
        failures.push_back(line.substr(1));
      }
      at = end + 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failures.push_back(last + ": the run did not end (" +
                         (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit") + ")");
    return failures;
  }

  // A kill before each call that changes the file system, each in a child of its own.
  std::vector<std::string> kill_at_each_change(const Operation& op, const Look& want,
                                               const std::vector<faults::Change>& changes,
                                               unsigned& runs) {
    std::vector<std::string> failures;
    for (unsigned m = 1; m <= changes.size(); ++m) {
      const std::string l = label(op, changes[m - 1].call, changes[m - 1].nth, "killed");
      // A busy machine may take another road before the m-th change (a look that timed out, a
      // snapshot built afresh): the kill is tried again, so that every change is reached once.
      int status = 0;
      bool set_up = true;
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (!reset(op)) {
          set_up = false;
          break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
          run_here(op, {faults::Action::KillAtChange, 0, m, 0});
          ::_exit(0);
        }
        ::waitpid(pid, &status, 0);
        ++runs;
        if (WIFSIGNALED(status)) break;
      }
      if (!set_up) {
        failures.push_back(l + ": the fixture could not be set up");
        continue;
      }
      if (!WIFSIGNALED(status)) {
        failures.push_back(l + ": the run was not killed there");
        continue;
      }
      if (const std::string wrong = check(op, want, Answer{}); !wrong.empty())
        failures.push_back(failure(l, Answer{}, wrong));
    }
    return failures;
  }
};

TEST_F(Campaign, EveryCallFailedOrKilledInTurnLosesNothing) {
  unsigned runs = 0;
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(model, ec))
      std::filesystem::remove_all(e.path(), ec);
    if (!op.make(model)) {
      ADD_FAILURE() << op.name << ": the fixture could not be made";
      continue;
    }
    std::string why;
    const auto want = look_at(model + "/" + op.file, why);
    ASSERT_TRUE(want) << why;

    std::vector<unsigned> counts;
    std::vector<faults::Change> changes;
    // The clean run in a child of its own; one that a busy machine sent another road (no answer,
    // or a look that found the file in use) is run again.
    Answer clean = count(op, counts, changes);
    for (int attempt = 1; attempt < 3 && !(clean.answered && clean.success); ++attempt)
      clean = count(op, counts, changes);
    ASSERT_TRUE(clean.answered && clean.success) << op.name << " without faults: " << clean.message;

    auto failures = fail_each_call(op, *want, counts, changes, runs);
    const auto killed = kill_at_each_change(op, *want, changes, runs);
    failures.insert(failures.end(), killed.begin(), killed.end());
    for (std::size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " failing cases for " << op.name;
  }
  RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace
