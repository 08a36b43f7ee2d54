// Walk benchmark: walk_paths (the scan's parallel walk on the process-wide pool) against
// `du -s --block-size=1` over the same warm trees, run alternately, medians of wall and CPU time,
// the processors the walk kept busy and its peak memory.
//
//   bench/walk [TREE...] [--runs N] [--corpus DIR] [--copies N] [--baseline BIN]
//
// A TREE is a path or one of the named trees, each made once under /var/tmp:
//   corpus     the corpus's folders and files repeated --copies times (20), each copy nested in
//              the one before (/var/tmp/vortle-walk-tree)
//   usr        the system's own /usr
//   3000x100   3,000 folders of 100 files each (/var/tmp/vortle-walk-3000x100)
//   300x1000   300 folders of 1,000 files each, a photo library's shape
//              (/var/tmp/vortle-walk-300x1000)
// Without a TREE all four are measured. Files are sparse: a walk reads only metadata, and real
// contents would take gigabytes for nothing.
//
// Each walk runs in a child process (this program again, with --walk-once), so that its peak
// memory is its own. --baseline BIN runs another build of this benchmark (the same source built
// against other walk code) in the same alternation, so that two versions are compared on one
// machine at one time; the two must find the same counters.
#include <fcntl.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "qos/qos.h"
#include "scan/roots.h"
#include "scan/walk_json.h"

namespace {

namespace fs = std::filesystem;
namespace sc = vortle::scan;

struct Args {
  std::vector<std::string> trees;
  std::string corpus = "/var/tmp/vortle-corpus/files";
  std::string baseline;
  std::string walk_once;  // in the child: the tree to walk
  int runs = 7;
  int copies = 20;
};

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool make_sparse_file(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::perror(p.c_str());
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// A tree counts as made once its marker exists; a tree cut short is made again from scratch.
bool mark_complete(const std::string& root) {
  const int fd = ::open((root + "/.complete").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The corpus's folders and files, sparse, `copies` times, each copy inside the previous one.
bool build_corpus_tree(const Args& a, const std::string& root) {
  if (fs::exists(root + "/.complete")) return true;
  if (!fs::is_directory(a.corpus)) {
    std::fprintf(stderr, "no corpus at %s (build it with ../shared/bench/corpus.sh)\n",
                 a.corpus.c_str());
    return false;
  }
  std::fprintf(stderr, "making %s once\n", root.c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  struct Entry {
    fs::path rel;
    bool dir;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(a.corpus);
       it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    const fs::path rel = fs::relative(it->path(), a.corpus);
    if (fs::is_directory(st)) entries.push_back({rel, true, 0});
    if (fs::is_regular_file(st)) entries.push_back({rel, false, it->file_size()});
  }
  fs::path base = root;
  for (int c = 0; c < a.copies; ++c) {
    base /= "copy" + std::to_string(c);
    fs::create_directories(base);
    for (const Entry& e : entries) {
      const fs::path p = base / e.rel;
      if (e.dir) {
        fs::create_directories(p, ec);
        continue;
      }
      if (!make_sparse_file(p, e.size)) return false;
    }
  }
  return mark_complete(root);
}

// `folders` folders side by side under the root, `files` files in each, sized like photos.
bool build_wide_tree(const std::string& root, int folders, int files) {
  if (fs::exists(root + "/.complete")) return true;
  std::fprintf(stderr, "making %s once\n", root.c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  char name[32];
  for (int d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "album%04d", d);
    const fs::path dir = fs::path(root) / name;
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
      return false;
    }
    for (int f = 0; f < files; ++f) {
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", f);
      if (!make_sparse_file(dir / name, 2'000'000 + static_cast<std::uint64_t>(f) * 1000))
        return false;
    }
  }
  return mark_complete(root);
}

// The path of a named tree (made when needed) or the argument itself; nothing when it fails.
std::optional<std::string> resolve_tree(const Args& a, const std::string& tree) {
  if (tree == "corpus") {
    const std::string root = "/var/tmp/vortle-walk-tree";
    return build_corpus_tree(a, root) ? std::optional(root) : std::nullopt;
  }
  if (tree == "usr") return "/usr";
  if (tree == "3000x100" || tree == "300x1000") {
    const std::string root = "/var/tmp/vortle-walk-" + tree;
    const bool ok =
        tree == "3000x100" ? build_wide_tree(root, 3000, 100) : build_wide_tree(root, 300, 1000);
    return ok ? std::optional(root) : std::nullopt;
  }
  if (!fs::is_directory(tree)) {
    std::fprintf(stderr, "%s: not a folder nor a named tree\n", tree.c_str());
    return std::nullopt;
  }
  return tree;
}

// In the child: one walk listing every file, as a scan lists them, on a pool whose workers have
// started; prints the wall and CPU seconds of the walk and the twelve counters.
int walk_once(const std::string& tree) {
  const std::size_t n = vortle::qos::pool_thread_count();
  vortle::qos::run_in_pool([n] {
    tbb::parallel_for(
        std::size_t{0}, n,
        [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); },
        tbb::simple_partitioner());
  });
  std::atomic<bool> cancel{false};
  sc::WalkProgress progress;
  const sc::WalkFilter all = [](const sc::FileStat&) { return true; };
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  const sc::WalkResult result = sc::walk_paths({tree}, all, cancel, progress);
  const auto t1 = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &r1);
  nlohmann::ordered_json counters = nlohmann::ordered_json::object();
  sc::write_counters(counters, sc::sum_root_counters(result.roots));
  std::printf("%.6f %.6f %zu %s\n", std::chrono::duration<double>(t1 - t0).count(),
              cpu_seconds(r1) - cpu_seconds(r0), result.list.size(), counters.dump().c_str());
  return 0;
}

struct Run {
  double wall = 0, cpu = 0, rss_mb = 0;
  std::string counters;  // the walk's, as JSON; empty for du
  bool ok = false;
};

// Runs a program with its output in `out` (when given) and its resource use in `r`.
bool run_child(const std::vector<std::string>& argv, rusage& r, std::string* out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out != nullptr ? pipe_fds[1] : null, 1);
    ::close(pipe_fds[0]);
    std::vector<char*> args;
    for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buf[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    if (out != nullptr) out->append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (::wait4(pid, &status, 0, &r) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Run time_walk(const std::string& program, const std::string& tree) {
  Run run;
  rusage r{};
  std::string out;
  if (!run_child({program, "--walk-once", tree}, r, &out)) return run;
  char counters[1024] = {};
  std::size_t listed = 0;
  if (std::sscanf(out.c_str(), "%lf %lf %zu %1023s", &run.wall, &run.cpu, &listed, counters) != 4)
    return run;
  run.counters = std::string(counters) + " listed " + std::to_string(listed);
  run.rss_mb = static_cast<double>(r.ru_maxrss) / 1024.0;
  run.ok = true;
  return run;
}

Run time_du(const std::string& tree) {
  Run run;
  rusage r{};
  const auto t0 = std::chrono::steady_clock::now();
  // du exits with 1 where it could not read something; its figures still count.
  run_child({"du", "-s", "--block-size=1", tree}, r, nullptr);
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = cpu_seconds(r);
  run.rss_mb = static_cast<double>(r.ru_maxrss) / 1024.0;
  run.ok = true;
  return run;
}

struct Series {
  std::vector<double> wall, cpu, rss;
  void add(const Run& r) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    rss.push_back(r.rss_mb);
  }
};

void print_row(const char* what, const Series& s, double du_wall) {
  const double wall = median(s.wall), cpu = median(s.cpu);
  std::printf("| %s | %.1f | %.1f | %.1f | %.0f | %.2f |\n", what, wall * 1e3, cpu * 1e3,
              wall > 0 ? cpu / wall : 0.0, median(s.rss), du_wall > 0 ? wall / du_wall : 0.0);
}

// One tree: an untimed round (warm caches), then `runs` rounds of walk, baseline and du, in an
// order that turns each round so that none always runs right after du.
bool measure(const Args& a, const std::string& self, const std::string& tree) {
  const Run warm = time_walk(self, tree);
  if (!warm.ok) {
    std::fprintf(stderr, "the walk of %s failed\n", tree.c_str());
    return false;
  }
  if (!a.baseline.empty()) {
    const Run base = time_walk(a.baseline, tree);
    if (!base.ok) {
      std::fprintf(stderr, "the baseline's walk of %s failed\n", tree.c_str());
      return false;
    }
    if (base.counters != warm.counters) {
      std::fprintf(stderr, "the walks disagree on %s:\n  %s\n  %s (baseline)\n", tree.c_str(),
                   warm.counters.c_str(), base.counters.c_str());
      return false;
    }
  }
  time_du(tree);
  Series walk, base, du;
  const int programs = a.baseline.empty() ? 2 : 3;
  for (int i = 0; i < a.runs; ++i) {
    for (int k = 0; k < programs; ++k) {
      const int which = (i + k) % programs;
      if (which == 0) {
        const Run r = time_walk(self, tree);
        if (!r.ok || r.counters != warm.counters) {
          std::fprintf(stderr, "a walk of %s failed or counted otherwise\n", tree.c_str());
          return false;
        }
        walk.add(r);
      } else if (which == 1) {
        du.add(time_du(tree));
      } else {
        const Run r = time_walk(a.baseline, tree);
        if (!r.ok || r.counters != warm.counters) {
          std::fprintf(stderr, "a baseline walk of %s failed or counted otherwise\n", tree.c_str());
          return false;
        }
        base.add(r);
      }
    }
  }
  std::printf("\ntree: %s, %s, %u processors, medians of %d\n", tree.c_str(), warm.counters.c_str(),
              static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)), a.runs);
  std::printf(
      "| | wall ms | CPU ms | processors used | peak memory MB | wall / du |\n"
      "|---|---:|---:|---:|---:|---:|\n");
  const double du_wall = median(du.wall);
  print_row("walk_paths", walk, du_wall);
  if (!a.baseline.empty()) print_row("baseline", base, du_wall);
  print_row("du -s", du, du_wall);
  if (!a.baseline.empty()) {
    std::printf("walk / baseline: wall %.2f, CPU %.2f, memory %.2f\n",
                median(walk.wall) / median(base.wall), median(walk.cpu) / median(base.cpu),
                median(walk.rss) / median(base.rss));
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (s == "--runs") {
      a.runs = std::max(1, std::atoi(next().c_str()));
    } else if (s == "--corpus") {
      a.corpus = next();
    } else if (s == "--copies") {
      a.copies = std::max(1, std::atoi(next().c_str()));
    } else if (s == "--baseline") {
      a.baseline = next();
    } else if (s == "--walk-once") {
      a.walk_once = next();
    } else if (!s.starts_with("--")) {
      a.trees.push_back(s);
    } else {
      std::fprintf(stderr,
                   "usage: walk [TREE...] [--runs N] [--corpus DIR] [--copies N] "
                   "[--baseline BIN]\n");
      return 2;
    }
  }
  if (!a.walk_once.empty()) return walk_once(a.walk_once);
  if (a.trees.empty()) a.trees = {"corpus", "usr", "3000x100", "300x1000"};

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  bool ok = true;
  for (const std::string& t : a.trees) {
    const auto tree = resolve_tree(a, t);
    if (!tree || !measure(a, self, *tree)) ok = false;
  }
  return ok ? 0 : 1;
}
