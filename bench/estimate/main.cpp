// Estimate benchmark: the `--scan` estimate of a copy of the corpus against a real compression of
// a fresh copy at each level, measured as the allocation before and after (st_blocks, as
// `du --block-size=1` counts it).
//
//   bench/estimate [--corpus DIR] [--levels 1,5,9] [--runs N] [--work DIR] [--threads N]
//                  [--fixed-order]
//
// For each level: the estimate N times (default 3) on one plain copy, then a fresh copy compressed
// with compress_path from one worker per processor. Printed per level: the predicted saving
// (mean of the runs) ± its standard error, the real saving, the error in % of the real saving and
// in standard errors, the estimate's median time and the real compression's time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "brimfold/src/engine.h"
#include "estimate/scan_cli.h"
#include "fixed_order.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

struct Args {
  std::string corpus = "/var/tmp/vortle-corpus/files";
  std::string work = "/var/tmp/vortle-estimate-bench";
  std::vector<int> levels = {1, 5, 9};
  int runs = 3;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool fixed_order = false;
};

// Regular files only, with the corpus's own modification times (old enough for the minimum age).
std::vector<std::string> copy_corpus(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(from)) {
    if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    const fs::path dst = fs::path(to) / fs::relative(e.path(), from);
    fs::create_directories(dst.parent_path(), ec);
    if (!fs::copy_file(e.path(), dst, ec)) continue;
    struct ::stat st {};
    ::lstat(e.path().c_str(), &st);
    const timespec ts[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, dst.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    files.push_back(dst);
  }
  ::sync();
  return files;
}

// Bytes allocated to the tree's files and folders, as du counts them.
std::uint64_t allocated(const std::string& root) {
  std::uint64_t total = 0;
  struct ::stat st {};
  if (::lstat(root.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (::lstat(e.path().c_str(), &st) == 0)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

struct Predicted {
  double saved = 0, stderr_ = 0, seconds = 0;
  bool ok = false;
};

Predicted run_estimate(const std::string& tree, int level) {
  std::ostringstream out, err;
  vortle::estimate::ScanCliEnvironment env;
  env.out = &out;
  env.err = &err;
  const auto t0 = Clock::now();
  const int status = vortle::estimate::run_scan_cli({"--level", std::to_string(level), tree}, env);
  Predicted p;
  p.seconds = seconds_since(t0);
  if (status != 0) {
    std::fprintf(stderr, "--scan failed: %s\n", err.str().c_str());
    return p;
  }
  const auto j = nlohmann::json::parse(out.str());
  for (const auto& e : j.value("estimate", nlohmann::json::array())) {
    if (e.value("kind", "") == "level" && e.value("level", -1) == level) {
      p.saved = e.value("savedBytes", 0.0);
      p.stderr_ = e.value("savedBytesStderr", 0.0);
      p.ok = true;
    }
  }
  if (!p.ok) std::fprintf(stderr, "no figure for level %d: %s\n", level, out.str().c_str());
  return p;
}

// Compresses every file from `threads` workers; answers the wall time.
double compress_all(const std::vector<std::string>& files, int level, unsigned threads,
                    std::atomic<std::uint64_t>& errors) {
  const auto options = vortle::brimfold::level_options(static_cast<std::uint8_t>(level), false);
  std::atomic<std::size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < files.size();) {
        vortle::brimfold::FileProgress progress;
        if (!vortle::brimfold::compress_path(files[k], options, &progress)) errors.fetch_add(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  return seconds_since(t0);
}

// Each level alone, then all of them in one request, each `runs` times over the corpus itself
// (nothing is written). Prints the exact figures and the estimate's median time; exits with 1
// when two runs of the same request disagree.
int fixed_order_table(const Args& a) {
  std::printf(
      "| levels | level | saved bytes | SE bytes | sample bytes | estimate s | after feeding s | "
      "CPU s |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::vector<int>> requests;
  for (int l : a.levels) requests.push_back({l});
  if (a.levels.size() > 1) requests.push_back(a.levels);
  int status = 0;
  for (const auto& request : requests) {
    std::vector<FixedOrderRun> runs;
    for (int r = 0; r < a.runs; ++r) runs.push_back(run_fixed_order(a.corpus, request));
    std::vector<double> total, tail, cpu;
    for (const auto& r : runs) {
      total.push_back(r.total_seconds);
      tail.push_back(r.after_close_seconds);
      cpu.push_back(r.cpu_seconds);
      const bool same =
          !r.failed && r.levels.size() == runs[0].levels.size() &&
          std::equal(r.levels.begin(), r.levels.end(), runs[0].levels.begin(), same_figures);
      if (!same) {
        std::fprintf(stderr, "runs of the same request disagree\n");
        status = 1;
      }
    }
    std::sort(total.begin(), total.end());
    std::sort(tail.begin(), tail.end());
    std::sort(cpu.begin(), cpu.end());
    std::string name;
    for (int l : request) name += (name.empty() ? "" : ",") + std::to_string(l);
    for (const auto& l : runs[0].levels) {
      std::printf("| %s | %d | %llu | %llu | %llu | %.3f | %.3f | %.2f |\n", name.c_str(), l.level,
                  static_cast<unsigned long long>(l.saved),
                  static_cast<unsigned long long>(l.stderr_),
                  static_cast<unsigned long long>(l.sample), total[total.size() / 2],
                  tail[tail.size() / 2], cpu[cpu.size() / 2]);
    }
    std::fflush(stdout);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (s == "--corpus") {
      a.corpus = next();
    } else if (s == "--levels") {
      a.levels = bench::parse_levels(next());
    } else if (s == "--runs") {
      a.runs = std::max(1, std::atoi(next().c_str()));
    } else if (s == "--work") {
      a.work = next();
    } else if (s == "--fixed-order") {
      a.fixed_order = true;
    } else if (s == "--threads") {
      a.threads = static_cast<unsigned>(std::max(1, std::atoi(next().c_str())));
    } else {
      std::fprintf(stderr,
                   "usage: estimate [--corpus DIR] [--levels 1,5,9] [--runs N] [--work DIR] "
                   "[--threads N] [--fixed-order]\n");
      return 2;
    }
  }
  if (!fs::is_directory(a.corpus)) {
    std::fprintf(stderr, "no corpus at %s (build it with ../shared/bench/corpus.sh)\n",
                 a.corpus.c_str());
    return 1;
  }
  if (a.fixed_order) return fixed_order_table(a);
  const std::string plain = a.work + "/plain", real = a.work + "/real";
  const auto files = copy_corpus(a.corpus, plain);
  std::printf("corpus: %zu files, %.1f MB allocated (copied to %s), %u compression workers\n",
              files.size(), static_cast<double>(allocated(plain)) / 1e6, a.work.c_str(), a.threads);
  std::printf(
      "| level | predicted MB ± SE | real saving MB | error %% | error SE | estimate s | "
      "compression s | time ratio |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  int status = 0;
  for (int level : a.levels) {
    std::vector<double> saved, se, secs;
    for (int r = 0; r < a.runs; ++r) {
      const Predicted p = run_estimate(plain, level);
      if (!p.ok) return 1;
      saved.push_back(p.saved);
      se.push_back(p.stderr_);
      secs.push_back(p.seconds);
    }
    double mean = 0, mean_se = 0;
    for (std::size_t k = 0; k < saved.size(); ++k) {
      mean += saved[k] / static_cast<double>(saved.size());
      mean_se += se[k] / static_cast<double>(se.size());
    }
    std::sort(secs.begin(), secs.end());
    const double est_s = secs[secs.size() / 2];

    const auto copies = copy_corpus(a.corpus, real);
    const std::uint64_t before = allocated(real);
    std::atomic<std::uint64_t> errors{0};
    const double real_s = compress_all(copies, level, a.threads, errors);
    ::sync();
    const std::uint64_t after = allocated(real);
    const double saving = static_cast<double>(before) - static_cast<double>(after);
    const double err_pct = saving != 0 ? (mean - saving) / saving * 100 : 0;
    const double err_se = mean_se > 0 ? (mean - saving) / mean_se : 0;
    std::printf("| %d | %.2f ± %.2f | %.2f | %+.1f | %+.1f | %.2f | %.2f | %.3f |\n", level,
                mean / 1e6, mean_se / 1e6, saving / 1e6, err_pct, err_se, est_s, real_s,
                est_s / real_s);
    if (errors.load() != 0) {
      std::fprintf(stderr, "level %d: %llu files failed to compress\n", level,
                   static_cast<unsigned long long>(errors.load()));
      status = 1;
    }
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(a.work, ec);
  return status;
}
