// Walk benchmark: walk_paths (the scan's parallel walk on the process-wide pool) against
// `du -s --block-size=1` over the same warm tree, run alternately, medians of wall and CPU time.
//
//   bench/walk [TREE] [--runs N] [--corpus DIR] [--copies N]
//
// Without TREE the tree is the corpus's folders and files repeated N times (default 20), each
// copy nested in the one before, made once under /var/tmp/vortle-walk-tree. Its files have the
// corpus's names and sizes but are sparse: a walk reads only metadata, and 20 real copies would
// take gigabytes for nothing.
#include <fcntl.h>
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
#include <string>
#include <vector>

#include "bench_util.h"
#include "scan/roots.h"
#include "scan/walk_json.h"

namespace {

namespace fs = std::filesystem;
namespace sc = vortle::scan;

struct Args {
  std::string tree;
  std::string corpus = "/var/tmp/vortle-corpus/files";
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

// The corpus's folders and files, sparse, `copies` times, each copy inside the previous one.
bool build_tree(const Args& a, const std::string& root) {
  if (fs::exists(root + "/.complete")) return true;
  if (!fs::is_directory(a.corpus)) {
    std::fprintf(stderr, "no corpus at %s (build it with ../shared/bench/corpus.sh)\n",
                 a.corpus.c_str());
    return false;
  }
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
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(e.size)) != 0) {
        std::perror(p.c_str());
        if (fd >= 0) ::close(fd);
        return false;
      }
      ::close(fd);
    }
  }
  const int fd = ::open((root + "/.complete").c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) ::close(fd);
  return true;
}

struct Run {
  double wall = 0, cpu = 0;
};

Run time_walk(const std::string& tree, sc::ScanCounters& totals) {
  std::atomic<bool> cancel{false};
  sc::WalkProgress progress;
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  const sc::WalkResult result = sc::walk_paths({tree}, {}, cancel, progress);
  const auto t1 = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &r1);
  totals = sc::sum_root_counters(result.roots);
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(r1) - cpu_seconds(r0)};
}

Run time_du(const std::string& tree) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("du", "du", "-s", "--block-size=1", tree.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage r{};
  ::wait4(pid, &status, 0, &r);
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(r)};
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
    } else if (!s.starts_with("--") && a.tree.empty()) {
      a.tree = s;
    } else {
      std::fprintf(stderr, "usage: walk [TREE] [--runs N] [--corpus DIR] [--copies N]\n");
      return 2;
    }
  }
  if (a.tree.empty()) {
    a.tree = "/var/tmp/vortle-walk-tree";
    if (!build_tree(a, a.tree)) return 1;
  }

  // One untimed run of each: the caches are warm and the pool's threads exist.
  sc::ScanCounters totals;
  time_walk(a.tree, totals);
  time_du(a.tree);
  std::vector<double> ww, wc, dw, dc;
  for (int i = 0; i < a.runs; ++i) {
    const Run w = time_walk(a.tree, totals);
    const Run d = time_du(a.tree);
    ww.push_back(w.wall);
    wc.push_back(w.cpu);
    dw.push_back(d.wall);
    dc.push_back(d.cpu);
  }
  std::printf("tree: %s (%llu files, %llu symbolic links, %u processors), medians of %d\n",
              a.tree.c_str(), static_cast<unsigned long long>(totals.files),
              static_cast<unsigned long long>(totals.symlinks),
              static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)), a.runs);
  std::printf("| | wall ms | CPU ms |\n|---|---:|---:|\n");
  std::printf("| walk_paths | %.1f | %.1f |\n", median(ww) * 1e3, median(wc) * 1e3);
  std::printf("| du -s | %.1f | %.1f |\n", median(dw) * 1e3, median(dc) * 1e3);
  std::printf("| ratio | %.2f | %.2f |\n", median(ww) / median(dw), median(wc) / median(dc));
  return 0;
}
