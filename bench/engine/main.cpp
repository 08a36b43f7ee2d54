// Engine benchmark: compresses every file of the corpus with compress_path from one thread per
// processor at levels 1, 3, 7 and 9, restores them again, and compares the engine's time with
// the time of only encoding the same 64 KiB chunks with the algorithm the engine chose, so that
// the engine's own overhead (probing, staging, read-back, swap, restore) shows as a ratio.
// With --busy each pass also runs on a machine made busy by ../shared/bench/busy-desktop.py, in
// the same run and alternating with the quiet passes; --checks and --eligibility compare the
// engine's ways of looking for writers in the same run, --restore-proof a restore with and
// without the proof of its copy. Beside each wall time the process's processor time (user +
// system, every thread) of the same phase is shown, so that threads spinning while they wait
// count against the engine.
//
//   bench/engine [--corpus DIR] [--max-bytes N[K|M|G]] [--levels 1,3,7,9] [--threads N]
//                [--work DIR] [--busy SCRIPT [--procs 500] [--fds 40]] [--rounds N]
//                [--checks hold,snapshots] [--eligibility hold,snapshots]
//                [--restore-proof on,off]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "brimfold/src/codec.h"
#include "brimfold/src/engine.h"
#include "brimfold/src/fsops.h"
#include "brimfold/src/openfiles.h"
#include "brimfold/src/records.h"
#include "busy_desktop.h"
#include "format/format.h"
#include "platform/file_hold.h"
#include "platform/xattr.h"

namespace fs = std::filesystem;
using namespace vortle::brimfold;
using bench::Clock;

namespace {

struct Args {
  std::string corpus = "/var/tmp/vortle-corpus/files";
  std::string work = "/var/tmp";
  std::uint64_t max_bytes = UINT64_MAX;
  std::vector<int> levels = {1, 3, 7, 9};
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string busy;  // the busy-desktop script; none: quiet passes only
  int procs = 500, fds = 40;
  int rounds = 1;
  std::vector<std::string> checks = {"hold"};       // the last look: hold, or snapshots only
  std::vector<std::string> eligibility = {"hold"};  // eligibility's look: hold, or snapshots
  std::vector<std::string> proofs = {"on"};         // the restore's proof of its copy: on, off
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p <= text.size();) {
    std::size_t q = text.find(',', p);
    if (q == std::string::npos) q = text.size();
    if (q > p) out.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&] { return bench::option_value(argc, argv, i); };
    if (s == "--corpus") {
      a.corpus = next();
    } else if (s == "--work") {
      a.work = next();
    } else if (s == "--max-bytes") {
      a.max_bytes = bench::size_option(argc, argv, i);
    } else if (s == "--threads") {
      a.threads = static_cast<unsigned>(std::max(1L, std::strtol(next().c_str(), nullptr, 10)));
    } else if (s == "--levels") {
      a.levels = bench::parse_levels(next());
    } else if (s == "--busy") {
      a.busy = next();
    } else if (s == "--procs") {
      a.procs = std::atoi(next().c_str());
    } else if (s == "--fds") {
      a.fds = std::atoi(next().c_str());
    } else if (s == "--rounds") {
      a.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (s == "--checks") {
      a.checks = split(next());
    } else if (s == "--eligibility") {
      a.eligibility = split(next());
    } else if (s == "--restore-proof") {
      a.proofs = split(next());
    } else {
      std::fprintf(stderr,
                   "usage: engine [--corpus DIR] [--max-bytes N[K|M|G]] [--levels 1,3,7,9] "
                   "[--threads N] [--work DIR] [--busy SCRIPT [--procs N] [--fds N]] "
                   "[--rounds N] [--checks hold,snapshots] [--eligibility hold,snapshots] "
                   "[--restore-proof on,off]\n");
      std::exit(2);
    }
  }
  return a;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The processor time the whole process (every thread, user and system) has used so far.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Runs fn(i) for i in [0, n) on `threads` threads, taking indices from a shared counter.
template <class F>
void parallel_for(std::size_t n, unsigned threads, F fn) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  for (auto& th : pool) th.join();
}

std::vector<std::uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The candidate of the level whose family wrote the file's form.
std::optional<Algorithm> chosen_algorithm(const std::string& p, const EngineOptions& o) {
  auto attr = read_xattr(p, vortle::platform::XATTR_DECMPFS_NAME);
  if (!attr) return std::nullopt;
  auto tag = format::recognise(*attr);
  if (!tag) return std::nullopt;
  for (const Algorithm& a : o.candidates)
    if (format::inline_type(a.tag_byte()) == format::inline_type(*tag)) return a;
  return std::nullopt;
}

// Whether an algorithm really encodes yet (an encoder still landing stores everything).
bool live(Algorithm a) {
  std::string text;
  for (int i = 0; text.size() < 65536; ++i)
    text += "line " + std::to_string(i % 977) + " of text\n";
  text.resize(65536);
  CodecScratch scratch;
  auto r = encode_chunk(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        a, scratch);
  return r && r->size() < text.size() / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  if (!fs::is_directory(args.corpus)) {
    std::fprintf(stderr, "no corpus at %s (build it with the corpus script)\n",
                 args.corpus.c_str());
    return 1;
  }
  std::string tmpl = args.work + "/vortle-bench-engine-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;

  // Copy the corpus (regular files only), up to the byte cap, with modification times one
  // hour back so that the minimum age lets them through.
  std::vector<std::string> files;
  std::uint64_t total = 0;
  std::vector<fs::path> sources;
  for (auto& e : fs::recursive_directory_iterator(args.corpus,
                                                  fs::directory_options::skip_permission_denied)) {
    std::error_code ec;
    if (!e.is_symlink(ec) && e.is_regular_file(ec)) sources.push_back(e.path());
  }
  std::sort(sources.begin(), sources.end());
  for (const fs::path& src : sources) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(src, ec);
    if (ec || total + size > args.max_bytes) continue;
    const fs::path dst = fs::path(root) / fs::relative(src, args.corpus);
    fs::create_directories(dst.parent_path(), ec);
    if (!fs::copy_file(src, dst, ec)) continue;
    timespec ts[2];
    ::clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= 3600;
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, dst.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    files.push_back(dst);
    total += size;
  }
  std::printf("corpus: %zu files, %.1f MB (copied to %s), %u threads\n", files.size(),
              static_cast<double>(total) / 1e6, root.c_str(), args.threads);

  struct Pass {
    double engine_s = 0, encode_s = 0, restore_s = 0;
    double engine_cpu = 0, encode_cpu = 0, restore_cpu = 0;
    std::uint64_t compressed = 0, saved = 0, failures = 0, restore_failures = 0;
  };
  const auto run_pass = [&](int level) {
    Pass pass;
    EngineOptions o = level_options(static_cast<std::uint8_t>(level), false);
    std::vector<std::optional<Algorithm>> chosen(files.size());
    std::atomic<std::uint64_t> saved{0}, compressed_files{0}, failures{0};
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    parallel_for(files.size(), args.threads, [&](std::size_t i) {
      FileProgress progress;
      auto r = compress_path(files[i], o, &progress);
      if (!r) {
        failures++;
        return;
      }
      if (auto* c = r->get_if<CompressOutcome::Compressed>()) {
        compressed_files++;
        if (c->original_size > c->compressed_size) saved += c->original_size - c->compressed_size;
      }
    });
    const auto t1 = Clock::now();
    const double c1 = cpu_seconds();
    // Which algorithm each compressed file got, for the encode-only baseline.
    for (std::size_t i = 0; i < files.size(); ++i) chosen[i] = chosen_algorithm(files[i], o);
    std::atomic<std::uint64_t> restore_failures{0};
    const double rc0 = cpu_seconds();
    const auto r0 = Clock::now();
    parallel_for(files.size(), args.threads, [&](std::size_t i) {
      if (!restore_path(files[i])) restore_failures++;
    });
    const auto r1 = Clock::now();
    const double rc1 = cpu_seconds();

    // Encode-only: the same files' 64 KiB chunks, held in memory, with the chosen algorithm.
    struct Job {
      const std::vector<std::uint8_t>* data;
      std::size_t offset;
      Algorithm algo;
    };
    std::vector<std::vector<std::uint8_t>> contents;
    std::vector<Job> jobs;
    contents.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!chosen[i]) continue;
      contents.push_back(read_file(files[i]));
      const auto& d = contents.back();
      if (d.size() <= format::kInlineMaxFileSize) {
        jobs.push_back({&d, 0, *chosen[i]});
        continue;
      }
      for (std::size_t off = 0; off < d.size(); off += format::kChunkSize)
        jobs.push_back({&d, off, *chosen[i]});
    }
    const double ec0 = cpu_seconds();
    const auto e0 = Clock::now();
    parallel_for(jobs.size(), args.threads, [&](std::size_t j) {
      const Job& job = jobs[j];
      const std::size_t len = std::min<std::size_t>(
          job.data->size() <= format::kInlineMaxFileSize ? job.data->size() : format::kChunkSize,
          job.data->size() - job.offset);
      (void)encode_chunk_on_thread(std::span(job.data->data() + job.offset, len), job.algo);
    });
    const auto e1 = Clock::now();
    const double ec1 = cpu_seconds();
    pass.engine_cpu = c1 - c0;
    pass.encode_cpu = ec1 - ec0;
    pass.restore_cpu = rc1 - rc0;
    pass.engine_s = seconds(t0, t1);
    pass.encode_s = seconds(e0, e1);
    pass.restore_s = seconds(r0, r1);
    pass.compressed = compressed_files.load();
    pass.saved = saved.load();
    pass.failures = failures.load();
    pass.restore_failures = restore_failures.load();
    return pass;
  };

  // Every setting of one level, on each desktop, `rounds` times; the quiet and busy passes
  // alternate, and each row shows the medians of its passes.
  struct Setting {
    bool busy;
    std::string check, eligibility, proof;
  };
  std::vector<Setting> settings;
  for (bool busy : args.busy.empty() ? std::vector<bool>{false} : std::vector<bool>{false, true})
    for (const std::string& c : args.checks)
      for (const std::string& e : args.eligibility)
        for (const std::string& p : args.proofs) settings.push_back({busy, c, e, p});
  const auto apply = [](const Setting& st) {
    vortle::platform::set_file_holds_unavailable_for_testing(st.check == "snapshots");
    set_eligibility_look(st.eligibility == "snapshots" ? EligibilityLook::SnapshotsOnly
                                                       : EligibilityLook::HoldThenSnapshots);
    set_restore_proof_for_benchmarking(st.proof != "off");
  };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };

  std::printf(
      "| level | desktop | last look | eligibility | restore proof | files | compr | MB/s "
      "| engine s | engine cpu s | encode s | encode cpu s | engine/encode | restore s "
      "| restore cpu s | restore MB/s | restore/encode | savedMB | encoders live |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int level : args.levels) {
    std::vector<std::vector<Pass>> passes(settings.size());
    for (int round = 0; round < args.rounds; ++round) {
      // Quiet first in even rounds, busy first in odd ones.
      for (int half = 0; half < 2; ++half) {
        const bool busy = ((round % 2) == 1) != (half == 1);
        if (busy && args.busy.empty()) continue;
        std::optional<bench::BusyDesktop> desktop;
        if (busy) {
          desktop.emplace(args.busy, args.procs, args.fds);
          if (!desktop->ok()) {
            std::fprintf(stderr, "the busy desktop did not start\n");
            std::error_code ec;
            fs::remove_all(root, ec);
            return 1;
          }
        }
        for (std::size_t k = 0; k < settings.size(); ++k) {
          if (settings[k].busy != busy) continue;
          apply(settings[k]);
          passes[k].push_back(run_pass(level));
        }
      }
    }
    EngineOptions o = level_options(static_cast<std::uint8_t>(level), false);
    std::string live_text;
    for (const Algorithm& a : o.candidates)
      live_text += to_string(a) + (live(a) ? "=live " : "=stub ");
    for (std::size_t k = 0; k < settings.size(); ++k) {
      std::vector<double> eng, enc, res, eng_cpu, enc_cpu, res_cpu;
      std::uint64_t failures = 0, restore_failures = 0;
      for (const Pass& p : passes[k]) {
        eng.push_back(p.engine_s);
        enc.push_back(p.encode_s);
        res.push_back(p.restore_s);
        eng_cpu.push_back(p.engine_cpu);
        enc_cpu.push_back(p.encode_cpu);
        res_cpu.push_back(p.restore_cpu);
        failures += p.failures;
        restore_failures += p.restore_failures;
      }
      const double engine_s = median(eng), encode_s = median(enc), restore_s = median(res);
      const Pass& last = passes[k].back();
      std::printf(
          "| %d | %s | %s | %s | %s | %zu | %llu | %.1f | %.2f | %.2f | %.2f | %.2f | %.1f "
          "| %.2f | %.2f | %.1f | %.1f | %.1f | %s |\n",
          level, settings[k].busy ? "busy" : "quiet", settings[k].check.c_str(),
          settings[k].eligibility.c_str(), settings[k].proof.c_str(), files.size(),
          static_cast<unsigned long long>(last.compressed),
          static_cast<double>(total) / 1e6 / engine_s, engine_s, median(eng_cpu), encode_s,
          median(enc_cpu), encode_s > 0 ? engine_s / encode_s : 0.0, restore_s, median(res_cpu),
          static_cast<double>(total) / 1e6 / restore_s, encode_s > 0 ? restore_s / encode_s : 0.0,
          static_cast<double>(last.saved) / 1e6, live_text.c_str());
      if (failures || restore_failures)
        std::printf("(%llu compress errors, %llu restore errors over the passes)\n",
                    static_cast<unsigned long long>(failures),
                    static_cast<unsigned long long>(restore_failures));
    }
    std::fflush(stdout);
  }
  vortle::platform::set_file_holds_unavailable_for_testing(false);
  set_restore_proof_for_benchmarking(true);
  release_thread_scratches();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
