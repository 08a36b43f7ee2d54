// Processing-run benchmark: a whole process_paths compress run over a copy of the shared corpus
// (../shared/bench/corpus.sh) at levels 1, 7 and 9 on all processors, against the engine's own
// time for the same files (compress_path from one thread per processor, as bench/engine does).
// The difference is the run's overhead: walk, gate, per-file tasks, progress events, savings.
// With --busy every level is measured also on a machine made busy by
// ../shared/bench/busy-desktop.py, in the same run, right after the quiet measurement.
//
//   bench/run [--corpus DIR] [--work DIR] [--levels 1,7,9] [--repeat N]
//             [--busy SCRIPT [--procs 500] [--fds 40]]
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "brimfold/src/engine.h"
#include "busy_desktop.h"
#include "lib/app/headless_shell.h"
#include "lib/runs/savings_store.h"
#include "qos/qos.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
namespace app = vortle::app;

namespace {

struct Options {
  std::string corpus = "/var/tmp/vortle-corpus/files";
  std::string work = "/var/tmp";
  std::vector<int> levels = {1, 7, 9};
  int repeat = 3;    // each pass this often; the fastest counts (the machine may be shared)
  std::string busy;  // the busy-desktop script; none: quiet only
  int procs = 500, fds = 40;
};

void usage() {
  std::fprintf(stderr,
               "usage: run [--corpus DIR] [--work DIR] [--levels 1,7,9] [--repeat N] "
               "[--busy SCRIPT [--procs N] [--fds N]]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (a == "--corpus") {
      o.corpus = v;
    } else if (a == "--work") {
      o.work = v;
    } else if (a == "--repeat") {
      o.repeat = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--levels") {
      o.levels = bench::parse_levels(v);
    } else if (a == "--busy") {
      o.busy = v;
    } else if (a == "--procs") {
      o.procs = std::atoi(v.c_str());
    } else if (a == "--fds") {
      o.fds = std::atoi(v.c_str());
    } else {
      usage();
    }
  }
  return o;
}

// Copies the corpus and dates every file back past the engine's minimum age.
std::vector<std::string> copy_corpus(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
  std::vector<std::string> files;
  const timeval old[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (!e.is_regular_file()) continue;
    ::utimes(e.path().c_str(), old);
    files.push_back(e.path().string());
  }
  // The run starts files in its list's order; the engine pass takes them in the same order.
  std::sort(files.begin(), files.end());
  return files;
}

// Processor time of the whole process so far, user and system: steadier than the wall clock
// when other work shares the machine.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void parallel(const std::vector<std::string>& files,
              const std::function<void(const std::string&)>& fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) fn(files[i]);
    });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!fs::is_directory(o.corpus)) {
    std::fprintf(stderr, "run: no corpus at %s (build it with corpus.sh)\n", o.corpus.c_str());
    return 1;
  }
  const fs::path work = fs::path(o.work) / ("vortle-bench-run-" + std::to_string(::getpid()));
  const fs::path files_dir = work / "files";
  const std::vector<std::string> files = copy_corpus(o.corpus, files_dir);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);

  app::AppHandle handle;
  handle.config = &app::build_config();
  handle.paths = {work / "data", work / "logs"};
  app::HeadlessApp headless(std::move(handle));
  std::printf("files %zu, %.1f MiB, %u threads\n", files.size(), bytes / 1048576.0,
              std::thread::hardware_concurrency());
  std::printf(
      "| level | desktop | engine s | run s | overhead | engine cpu s | run cpu s | cpu overhead "
      "| of it walk s | saved MiB | events |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  const auto restore_all = [&] {
    parallel(files, [](const std::string& f) { (void)vortle::brimfold::restore_path(f); });
  };
  const auto measure = [&](int level, const char* desktop) {
    // An untimed pass first, so that neither timed pass pays for cold caches.
    double engine_cpu = 1e30, run_cpu = 1e30;
    const auto engine_pass = [&] {
      const auto options = vortle::brimfold::level_options(static_cast<std::uint8_t>(level), false);
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      parallel(files, [&](const std::string& f) {
        // At the class the run gives its engine calls, so that only the run's own work differs.
        vortle::qos::UtilityQosScope qos;
        vortle::brimfold::FileProgress progress;
        (void)vortle::brimfold::compress_path(f, options, &progress);
      });
      const double took = seconds_since(t0);
      engine_cpu = std::min(engine_cpu, cpu_seconds() - c0);
      return took;
    };
    engine_pass();
    restore_all();
    double engine_s = 1e30, run_s = 1e30, walk_s = 0, saved = 0;
    std::size_t events = 0;
    for (int rep = 0; rep < o.repeat; ++rep) {
      engine_s = std::min(engine_s, engine_pass());
      restore_all();

      const app::Json args = {{"paths", {files_dir.string()}},
                              {"mode", "compress"},
                              {"options",
                               {{"imageCompressionEnabled", false},
                                {"outputFormat", "jpeg"},
                                {"effort", 7},
                                {"nativeAlgo", "automatic"},
                                {"level", level}}}};
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      double walked = 0;
      const auto records =
          headless.invoke("process_paths", args, [&](const app::HeadlessRecord& r) {
            if (walked == 0 && r.kind == app::HeadlessRecord::Kind::event &&
                r.value.value("phase", "") == "processing")
              walked = seconds_since(t0);
          });
      const double took = seconds_since(t0);
      run_cpu = std::min(run_cpu, cpu_seconds() - c0);
      restore_all();
      if (took < run_s) {
        run_s = took;
        walk_s = walked;
        events = records.size() - 1;
      }
      for (const auto& r : records)
        if (r.kind == app::HeadlessRecord::Kind::ok)
          saved = r.value["savedSpace"].get<double>() / 1048576.0;
    }
    std::printf(
        "| %d | %s | %.2f | %.2f | %+.1f %% | %.2f | %.2f | %+.1f %% | %.2f | %.1f | %zu |\n",
        level, desktop, engine_s, run_s, (run_s - engine_s) / engine_s * 100.0, engine_cpu, run_cpu,
        (run_cpu - engine_cpu) / engine_cpu * 100.0, walk_s, saved, events);
    std::fflush(stdout);
  };
  for (int level : o.levels) {
    measure(level, "quiet");
    if (o.busy.empty()) continue;
    bench::BusyDesktop desktop(o.busy, o.procs, o.fds);
    if (!desktop.ok()) {
      std::fprintf(stderr, "run: the busy desktop did not start\n");
      return 1;
    }
    measure(level, "busy");
  }
  fs::remove_all(work);
  return 0;
}
