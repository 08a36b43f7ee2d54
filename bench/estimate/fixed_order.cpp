/*
 * Lists a tree's eligible files in sorted order, then feeds them to a sampler from the calling
 * thread while a second thread runs the estimate and gathers its events into the result. The list
 * is complete before the clocks start, so the walk and the lstat calls stay out of the timings.
 * Closing the sampler ends the feeding, and the join comes before the final readings.
 */
#include "fixed_order.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include "estimate/estimate_config.h"
#include "estimate/sampler.h"
#include "estimate/scan_estimate.h"
#include "qos/qos.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Offered {
  std::string folder, name;
  std::uint64_t size;
};

// The eligible files of the tree in path order, as the walker's filter would take them.
std::vector<Offered> eligible_files(const std::string& tree,
                                    const vortle::brimfold::EngineOptions& options) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(tree, ec)) {
    if (!e.is_symlink(ec) && e.is_regular_file(ec)) paths.push_back(e.path());
  }
  // Directory iteration order is unspecified; without the sort the feeding order could differ
  // between runs.
  std::sort(paths.begin(), paths.end());
  std::vector<Offered> out;
  for (const auto& p : paths) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    vortle::scan::FileStat fst;
    fst.size = static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
    // bytes.
    fst.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    fst.nlink = st.st_nlink;
    if (!vortle::estimate::is_estimate_eligible(options, fst)) continue;
    out.push_back({p.parent_path().string(), p.filename().string(), fst.size});
  }
  return out;
}

// User plus system time summed over the process's threads, so it can exceed wall time: two threads
// busy for 1 s each give 2 s.
double cpu_seconds() {
  struct ::rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const ::timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

FixedOrderRun run_fixed_order(const std::string& tree, const std::vector<int>& levels) {
  using namespace vortle::estimate;
  vortle::qos::ensure_global_pool();
  const EstimateConfig config = make_estimate_config(false, std::nullopt);
  const std::vector<Offered> files = eligible_files(tree, config.engine_options);
  std::vector<std::uint8_t> wanted;
  // Levels must fit in 0 to 255; the cast would turn 257 into 1.
  for (int l : levels) wanted.push_back(static_cast<std::uint8_t>(l));

  FixedOrderRun run;
  std::mutex m;
  Clock::time_point closed;
  auto sampler = make_scan_sampler(config);
  std::atomic<bool> cancel{false};
  const auto t0 = Clock::now();
  const double cpu0 = cpu_seconds();
  std::thread estimate([&] {
    run_cli_estimate(sampler, wanted, cancel, [&](EstimateEvent e) {
      std::lock_guard g(m);
      if (const auto* l = std::get_if<LevelEvent>(&e)) {
        run.levels.push_back({l->level, l->saved_bytes, l->saved_bytes_stderr, l->sample_bytes,
                              l->predicted_seconds});
      } else if (std::holds_alternative<ErrorEvent>(e) ||
                 std::holds_alternative<CancelledEvent>(e)) {
        // Levels received before the failure stay in the list, so callers must check this flag.
        run.failed = true;
      }
    });
  });
  for (const auto& f : files) feed_sampler(*sampler, f.folder, f.name, f.size);
  {
    std::lock_guard g(m);
    closed = Clock::now();
  }
  close_sampler(*sampler);
  // The thread holds references to this function's locals; after the join, the result can be read
  // without the lock.
  estimate.join();
  const auto end = Clock::now();
  run.cpu_seconds = cpu_seconds() - cpu0;
  run.total_seconds = std::chrono::duration<double>(end - t0).count();
  run.after_close_seconds = std::chrono::duration<double>(end - closed).count();
  return run;
}
