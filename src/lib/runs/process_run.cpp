// The processing run: start, the scheduling loop over the walked files, and the end.
#include "lib/runs/process_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <semaphore>
#include <thread>

#include "brimfold/src/codec.h"
#include "brimfold/src/engine.h"
#include "brimfold/src/run_memory.h"
#include "brimfold/src/staging.h"
#include "lib/helper/helper_socket.h"
#include "lib/runs/savings_store.h"
#include "lib/runs/walk_failures.h"
#include "platform/admin_group.h"
#include "qos/qos.h"
#include "scan/process_walk.h"
#include "scan/scan_list.h"

namespace vortle::app {

namespace {

using namespace std::chrono_literals;
using space_gate::GateMessage;

// The run's channel of gate messages: many senders, one receiver at a time, never full. Whoever
// takes the next scheduling decision drains it: the run's loop or a task whose file just ended.
class GateChannel {
 public:
  void send(const GateMessage& m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(m);
      ++sent_;
    }
    cv_.notify_all();
  }
  std::optional<GateMessage> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    GateMessage m = queue_.front();
    queue_.pop_front();
    return m;
  }
  // Messages sent so far, drained or not.
  std::uint64_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Whether a message was sent after the first `seen`, waiting up to `timeout` for one. A task may
  // already have drained it: the wait is for the news that the gate changed, not for the message.
  bool wait_sent_after(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sent_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<GateMessage> queue_;
  std::uint64_t sent_ = 0;
};

// The run's file tasks, waited for at the end.
class TaskSet {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

using Permits = std::counting_semaphore<INT_MAX>;

// The threads that carry the run's file tasks, one per permit. Threads live for the whole run,
// so that each keeps its encoder scratch from one file to the next.
class FileWorkers {
 public:
  explicit FileWorkers(unsigned n) {
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      // No thread for every permit (the system's thread limit): the ones made must not be left
      // joinable, or unwinding would end the process.
      stop();
      throw;
    }
  }
  ~FileWorkers() { stop(); }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void work() {
    // The run's own threads: the utility class once, so that the scope around each file's
    // engine call finds it in force and changes nothing.
    qos::set_worker_qos_utility();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Re-sends "processing" every 250 ms until stopped; stopping (or unwinding) joins the thread.
class Ticker {
 public:
  explicit Ticker(const ProgressState& progress)
      : thread_([this, &progress] {
          std::unique_lock lock(mutex_);
          for (;;) {
            cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_; });
            if (stopping_) return;
            lock.unlock();
            // The files' savings deltas wait in memory; they reach the file here, four times a
            // second at most, and the payload then carries the stored total.
            store_pending_savings(progress.shell.app());
            build_progress_payload(progress, "processing", std::nullopt);
            lock.lock();
          }
        }) {}
  ~Ticker() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

class RunFiles;

// One file the gate let through, as its task gets it.
struct FileStart {
  std::string path;
  std::uint64_t listed = 0;
  space_gate::DeferredFile file;
  bool counted_by_size = false;
};

// What the run's loop and its file tasks share. A task whose file ended takes the next decision
// itself under `scheduling` and goes on with the file it gets, keeping its permit: on a busy
// machine a hand-off to the run's thread and back costs a wait for a processor per file.
struct Shared {
  GateChannel channel;
  TaskSet tasks;
  std::unique_ptr<Permits> permits;

  // Guards the gate, the cursor, `open` and `failure`.
  std::mutex scheduling;
  bool open = true;  // false once the run's loop stopped: nothing more starts
  std::optional<std::string> failure;
  space_gate::SpaceGate gate;
  std::uint64_t cursor = 0;
  std::uint64_t file_count = 0;
  // The run's own records; valid until every task has ended.
  const scan::ScanList* list = nullptr;
  RunFiles* files = nullptr;
  AppState* state = nullptr;
  std::uint32_t generation = 0;

  bool generation_ok() const { return state->abort_count.load() == generation; }
};

void diagnostic(const RunContext& ctx, const std::string& line) {
  if (ctx.env.diagnostic) {
    ctx.env.diagnostic(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The gate's view of the run's files.
class RunFiles final : public space_gate::GateFiles {
 public:
  RunFiles(const scan::ScanList& list, RunContext& ctx, AppState& state, std::uint32_t generation)
      : list_(list), ctx_(ctx), state_(state), generation_(generation) {}

  std::string path(std::uint64_t i) override {
    return brimfold::display_path(scan::scan_entry_path(list_, i));
  }
  std::uint64_t measured_need(std::uint64_t i) override {
    return space_needed(ctx_, scan::scan_entry_path(list_, i), list_.entries[i].size);
  }
  std::uint64_t estimated_need(std::uint64_t i) override {
    const std::uint64_t listed = list_.entries[i].size;
    switch (choose_file_kind(ctx_.mode, ctx_.options, scan::scan_entry_path(list_, i))) {
      case FileKind::skip:
        return 0;
      case FileKind::convertToJxl:
      case FileKind::restoreFromJxl:
        return space_gate::saturating_double(listed);
      default:
        return listed;
    }
  }
  std::expected<space_gate::VolumeSpace, std::string> space(std::uint64_t i) override {
    return ctx_.env.volume_space(scan::scan_entry_path(list_, i));
  }
  space_gate::Clock::time_point now() override { return ctx_.env.now(); }
  bool generation_ok() override { return state_.abort_count.load() == generation_; }
  void diagnostic(const std::string& line) override { app::diagnostic(ctx_, line); }

 private:
  const scan::ScanList& list_;
  RunContext& ctx_;
  AppState& state_;
  std::uint32_t generation_;
};

unsigned permit_count(const RunEnvironment& env) {
  if (env.permits != 0) return env.permits;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 4;
}

void clear_slot(AppState& state, const std::shared_ptr<RunContext>& ctx) {
  std::lock_guard lock(state.process_run.mutex);
  if (state.process_run.job.get() == ctx.get()) state.process_run.job.reset();
}

void close_pool(const std::shared_ptr<RunContext>& ctx) {
  if (!ctx->helper) return;
  try {
    lib::close_helper_pool(ctx->helper);
  } catch (...) {
  }
}

// One file from its start to its gate message; never fails: a file whose work fails in any way
// counts as failed, and the message goes back all the same.
GateMessage run_file(Shell& shell, const FileStart& f, RunContext& ctx, RunCounters& counters) {
  GateMessage message{f.file, false, false};
  bool counted = false;
  try {
    const FileOutcome o = process_one_file(f.path, f.listed, ctx, shell);
    const bool lack = is_lack_of_space(o, ctx, f.path, f.listed);
    count_file_outcome(o, lack, f.counted_by_size, f.listed, f.path, ctx, counters);
    counted = true;
    message.outOfSpace = lack;
    message.finishedCompressed = o.ok && o.processed && !o.alreadyCompressed && !o.cancelled;
  } catch (...) {
    if (!counted) {
      try {
        count_file_outcome(FileOutcome::failure(brimfold::FileOpError::Kind::Other, ""), false,
                           f.counted_by_size, f.listed, f.path, ctx, counters);
      } catch (...) {
      }
    }
  }
  return message;
}

// Under `scheduling`: applies the messages that came in, asks the gate for the next file and
// publishes what the progress events show of the gate. A file the gate turns away because the
// free space for it cannot be read counts as failed here, and the gate is asked again.
space_gate::Admission admit_locked(Shared& s, RunContext& ctx, RunCounters& counters) {
  for (;;) {
    while (auto m = s.channel.try_receive()) space_gate::record_file_result(s.gate, *s.files, *m);
    space_gate::Admission a = space_gate::admit_next_file(s.gate, s.cursor, s.file_count, *s.files);
    {
      std::lock_guard lock(ctx.wait_mutex);
      ctx.wait = a.wait;
    }
    if (a.kind != space_gate::Admission::Kind::unmeasured) return a;
    const std::uint64_t listed = s.list->entries[a.file.index].size;
    ctx.add_passed(listed);
    count_file_outcome(FileOutcome::failure(brimfold::FileOpError::Kind::Other,
                                            "the free space cannot be read (" + a.reason + ")"),
                       false, true, listed, scan::scan_entry_path(*s.list, a.file.index), ctx,
                       counters);
  }
}

FileStart start_of(const Shared& s, const RunContext& ctx, const space_gate::DeferredFile& file) {
  FileStart f;
  f.path = scan::scan_entry_path(*s.list, file.index);
  f.listed = s.list->entries[file.index].size;
  f.file = file;
  f.counted_by_size = brimfold::is_system_path(brimfold::display_path(f.path)) ||
                      choose_file_kind(ctx.mode, ctx.options, f.path) != FileKind::compress;
  return f;
}

// Stops the run's scheduling with `why` (the first reason wins); the run's loop reports it.
void stop_scheduling(Shared& s, const std::string& why) {
  std::lock_guard lock(s.scheduling);
  s.open = false;
  if (!s.failure) s.failure = why;
}

// The next file for a task whose file just ended, nothing when the run's loop must decide (the
// run is paused, aborted or superseded, the gate holds every file back, or nothing is left).
std::optional<FileStart> next_for_task(Shared& s, RunContext& ctx, RunCounters& counters) {
  try {
    std::lock_guard lock(s.scheduling);
    if (!s.open || !s.generation_ok() || s.state->paused.load()) return std::nullopt;
    const space_gate::Admission a = admit_locked(s, ctx, counters);
    if (a.kind != space_gate::Admission::Kind::start) return std::nullopt;
    return start_of(s, ctx, a.file);
  } catch (const std::exception& e) {
    stop_scheduling(s, std::string("the run stopped: ") + e.what());
  } catch (...) {
    stop_scheduling(s, "the run stopped: unknown error");
  }
  return std::nullopt;
}

// A run of files on one worker under one permit: each file's message goes back, then the task
// takes the next file itself while the gate lets one through. The permit and the task's place
// in the task set go back from a guard, so that a task that fails in any way lets the run go on.
void file_task(Shell& shell, FileStart first, std::shared_ptr<RunContext> ctx,
               std::shared_ptr<RunCounters> counters, std::shared_ptr<Shared> shared) {
  struct Guard {
    Shared& shared;
    ~Guard() {
      shared.permits->release();
      shared.tasks.done();
    }
  } guard{*shared};
  std::optional<FileStart> next = std::move(first);
  while (next) {
    const GateMessage message = run_file(shell, *next, *ctx, *counters);
    next.reset();
    try {
      shared->channel.send(message);
    } catch (...) {
      // A file the gate never hears of stays in flight for it: the run cannot go on.
      stop_scheduling(*shared, "the run stopped: a file's result was lost");
      return;
    }
    next = next_for_task(*shared, *ctx, *counters);
  }
}

}  // namespace

void abort_current_run(AppState& state) {
  state.abort_count.fetch_add(1);
  std::lock_guard lock(state.process_run.mutex);
  if (const auto& job = state.process_run.job) {
    job->cancel->store(true);
    job->progress->cancelled.store(true);
    if (job->helper_cancel) lib::abort_helper_connections(*job->helper_cancel);
  }
}

bool wait_for_no_run(AppState& state, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(state.process_run.mutex);
      if (state.process_run.job == nullptr) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::expected<ProcessSummary, std::string> run_process(Shell& shell,
                                                       const std::vector<std::string>& paths,
                                                       const std::string& mode,
                                                       const ProcessOptions& options,
                                                       AppState& state, RunEnvironment env) {
  const std::uint32_t generation = state.abort_count.fetch_add(1) + 1;
  const auto generation_ok = [&] { return state.abort_count.load() == generation; };
  state.paused.exchange(false);
  emit_progress(shell, scanning_payload());

  auto ctx = std::make_shared<RunContext>();
  ctx->engine = brimfold::level_options(std::min<std::uint8_t>(options.level, brimfold::kMaxLevel),
                                        options.recompress);
  ctx->mode = mode;
  ctx->options = options;
  ctx->env = std::move(env);
  ctx->administrator = platform::is_administrator(::getuid());

  bool sudo_failed = false;
  const bool system = std::any_of(paths.begin(), paths.end(),
                                  [](const std::string& p) { return brimfold::is_system_path(p); });
  if (system || ctx->administrator) {
    auto pool = lib::HelperPool::create(lib::helper_socket_path());
    if (pool) {
      ctx->helper = std::move(*pool);
      // Shares the pool's lifetime, so an abort can reach the set while the run holds the pool.
      ctx->helper_cancel =
          std::shared_ptr<lib::HelperCancelSet>(ctx->helper, &ctx->helper->cancel_set);
    } else if (system) {
      sudo_failed = true;
      emit_progress(shell, sudo_failed_payload());
    }
  }
  {
    std::lock_guard lock(state.process_run.mutex);
    state.process_run.job = ctx;
  }

  scan::WalkResult walk;
  try {
    {
      // Staging files that an earlier, killed run left behind in our own staging folders.
      qos::UtilityQosScope qos;
      brimfold::sweep_own_staging();
    }
    // A path with a NUL byte names no file; the walk refuses it as a root before any system
    // call could see only the part before the NUL.
    walk = scan::walk_process_paths(paths, ctx->cancel);
  } catch (const std::exception& e) {
    // The run cannot go on, but it must not stay published nor keep its helper connections.
    clear_slot(state, ctx);
    close_pool(ctx);
    return std::unexpected(std::string("the walk of the paths failed: ") + e.what());
  }
  const scan::ScanList& list = walk.list;
  const std::uint64_t file_count = list.size();
  const std::uint64_t bytes_total = list.total_bytes();
  std::uint64_t privacy_blocked = 0;
  for (const auto& root : walk.roots) privacy_blocked += root.counters.privacyBlocked;

  // What the walk could not read and each root it could not process were not processed: each is
  // a failed file, never a file left out, so that the run cannot end as if it had done everything.
  WalkFailures undone = walk_failures(walk);

  auto counters = std::make_shared<RunCounters>();
  counters->totalMB = static_cast<double>(bytes_total) / 1048576.0;
  counters->totalFiles = file_count + undone.count;
  counters->failedCount.value = undone.count;
  counters->failures.value = std::move(undone.items);
  const ProgressState progress{shell,       ctx,         counters, privacy_blocked,
                               bytes_total, sudo_failed, false,    std::move(undone.read_errors)};
  build_progress_payload(progress, "processing", std::nullopt);

  auto shared = std::make_shared<Shared>();
  const unsigned permits = permit_count(ctx->env);
  shared->permits = std::make_unique<Permits>(static_cast<std::ptrdiff_t>(permits));
  RunFiles files(list, *ctx, state, generation);
  shared->file_count = file_count;
  shared->list = &list;
  shared->files = &files;
  shared->state = &state;
  shared->generation = generation;
  std::unique_ptr<Ticker> ticker;
  std::unique_ptr<FileWorkers> workers;

  // A run that breaks down (no threads for its files, no memory) starts nothing more but still
  // ends like any other run: its started files finish, its slot is cleared and "done" is sent;
  // then the call fails with the reason.
  std::optional<std::string> failure;
  try {
    ticker = std::make_unique<Ticker>(progress);
    workers = std::make_unique<FileWorkers>(permits);
    for (;;) {
      if (!generation_ok()) break;
      while (state.paused.load() && generation_ok()) std::this_thread::sleep_for(500ms);
      if (!generation_ok()) break;
      // Tasks keep their permits while they find files; one comes back when a task stops.
      shared->permits->acquire();
      std::unique_lock lock(shared->scheduling);
      if (shared->failure || !generation_ok()) {
        lock.unlock();
        shared->permits->release();
        break;
      }
      const space_gate::Admission a = admit_locked(*shared, *ctx, *counters);
      if (a.kind == space_gate::Admission::Kind::nothingLeft) {
        lock.unlock();
        shared->permits->release();
        break;
      }
      if (a.kind == space_gate::Admission::Kind::start) {
        FileStart start = start_of(*shared, *ctx, a.file);
        shared->tasks.add();
        lock.unlock();
        try {
          workers->post([&shell, start = std::move(start), ctx, counters, shared]() mutable {
            file_task(shell, std::move(start), ctx, counters, shared);
          });
        } catch (...) {
          shared->tasks.done();  // never started: the end must not wait for it
          throw;
        }
        continue;
      }
      // Held back: wait for a file to end (its task may already have applied its message) or,
      // for the back-off, a while.
      const std::uint64_t seen = shared->channel.sent();
      lock.unlock();
      shared->permits->release();
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (generation_ok() && std::chrono::steady_clock::now() < deadline)
        if (shared->channel.wait_sent_after(seen, 250ms)) break;
    }
  } catch (const std::exception& e) {
    failure = std::string("the run stopped: ") + e.what();
  } catch (...) {
    failure = std::string("the run stopped: unknown error");
  }
  {
    std::lock_guard lock(shared->scheduling);
    shared->open = false;
    if (!failure && shared->failure) failure = shared->failure;
  }

  {
    std::lock_guard lock(ctx->wait_mutex);
    ctx->wait.waiting = false;
  }
  shared->tasks.wait();
  workers.reset();
  ticker.reset();
  // The last files' savings are in the file before "done" and the answer.
  try {
    store_pending_savings(shell.app());
  } catch (...) {
  }
  close_pool(ctx);
  try {
    qos::UtilityQosScope qos;
    brimfold::release_run_memory();
  } catch (...) {
  }
  clear_slot(state, ctx);
  build_progress_payload(
      progress, "done", generation_ok() ? std::optional<std::uint64_t>(bytes_total) : std::nullopt);
  if (failure) return std::unexpected(*failure);
  return ProcessSummary{counters->originalBytes.get(), counters->compressedBytes.get()};
}

}  // namespace vortle::app
