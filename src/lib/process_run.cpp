// The processing run: start, the scheduling loop over the walked files, and the end.
#include "lib/process_run.h"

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
#include "brimfold/src/staging.h"
#include "lib/helper_socket.h"
#include "platform/thread_identity.h"
#include "qos/qos.h"
#include "scan/process_walk.h"
#include "scan/scan_list.h"

namespace vortle::app {

namespace {

using namespace std::chrono_literals;
using space_gate::GateMessage;

constexpr gid_t kAdminGroup = 80;

// The run's channel of gate messages: many senders, one receiver, never full.
class GateChannel {
 public:
  // Signals after the lock is dropped, so the woken receiver does not run straight into a held
  // mutex.
  void send(const GateMessage& m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(m);
    }
    cv_.notify_one();
  }
  std::optional<GateMessage> try_receive() {
    std::lock_guard lock(mutex_);
    return pop();
  }
  std::optional<GateMessage> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers a message queued before the wait began and spurious wakeups; on a
    // timeout pop() finds the queue empty and returns nothing.
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
    return pop();
  }

 private:
  // The caller must hold mutex_.
  std::optional<GateMessage> pop() {
    if (queue_.empty()) return std::nullopt;
    GateMessage m = queue_.front();
    queue_.pop_front();
    return m;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<GateMessage> queue_;
};

// The run's file tasks, waited for at the end.
class TaskSet {
 public:
  // Has to be called before the task is posted. Counted inside the task instead, a task still
  // queued would be invisible and wait() could return too early.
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
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  // Tasks already queued still run: a worker leaves only when stopping_ is set and the queue is
  // empty, so the joins wait for the whole backlog.
  ~FileWorkers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so other workers can take tasks meanwhile. An exception leaving a
      // task would end the process, which is why file_task catches its own.
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Declared last, so the mutex, the condition variable, the queue and the flag exist before the
  // constructor starts threads that use them.
  std::vector<std::thread> threads_;
};

// Owned jointly by the scheduling loop and the posted tasks. The permits are created at run time,
// once their number is known, and must exist before the first task is posted.
struct Shared {
  GateChannel channel;
  TaskSet tasks;
  std::unique_ptr<Permits> permits;
};

// The fallback writes the text to stderr exactly as given, so a line has to bring its own newline.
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
  // Keeps references to the list, the context and the state, so it must not outlive them;
  // run_process holds it as a local beside them.
  RunFiles(const scan::ScanList& list, RunContext& ctx, AppState& state, std::uint32_t generation)
      : list_(list), ctx_(ctx), state_(state), generation_(generation) {}

  std::string path(std::uint64_t i) override {
    return brimfold::display_path(scan::scan_entry_path(list_, i));
  }
  std::uint64_t measured_need(std::uint64_t i) override {
    return space_needed(ctx_, scan::scan_entry_path(list_, i), list_.entries[i].size);
  }
  // Works from the listed size and the file's kind alone: nothing for a skipped file, the doubled
  // size for a conversion to or from JXL, the size itself otherwise. measured_need asks
  // space_needed instead.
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
  std::uint64_t free_bytes(std::uint64_t i) override {
    return ctx_.env.free_space(scan::scan_entry_path(list_, i));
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

// Translates the real user id and the admin group id to UUIDs and asks for the membership. A
// failing step counts as "not an administrator", so a run without system paths then goes on
// without a helper pool.
bool is_administrator() {
  platform::uuid_t user{}, group{};
  if (platform::mbr_uid_to_uuid(::getuid(), user) != 0) return false;
  if (platform::mbr_gid_to_uuid(kAdminGroup, group) != 0) return false;
  int member = 0;
  if (platform::mbr_check_membership(user, group, member) != 0) return false;
  return member != 0;
}

// A nonzero value in the environment wins. Otherwise there is one permit per online processor, or
// 4 when sysconf cannot tell (it returns -1).
unsigned permit_count(const RunEnvironment& env) {
  if (env.permits != 0) return env.permits;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 4;
}

// Compares pointers before clearing, because a newer run may have published its own job in the
// slot by the time this one ends.
void clear_slot(AppState& state, const std::shared_ptr<RunContext>& ctx) {
  std::lock_guard lock(state.process_run.mutex);
  if (state.process_run.job.get() == ctx.get()) state.process_run.job.reset();
}

// Swallows exceptions because it runs while the run is winding up, also from the handler for a
// failed walk, where a second failure would hide the first.
void close_pool(const std::shared_ptr<RunContext>& ctx) {
  if (!ctx->helper) return;
  try {
    lib::close_helper_pool(ctx->helper);
  } catch (...) {
  }
}

// One file from its start to its gate message. The message and the permit go back from a guard,
// so that a task that fails in any way still lets the run go on.
void file_task(Shell& shell, std::string path, std::uint64_t listed, space_gate::DeferredFile file,
               bool counted_by_size, std::shared_ptr<RunContext> ctx,
               std::shared_ptr<RunCounters> counters, std::shared_ptr<Shared> shared) {
  struct Guard {
    Shared& shared;
    GateMessage message;
    // The order matters. The message goes first, so a scheduler that gets this permit finds the
    // result already queued; done() comes last, so the end of tasks.wait() means that message and
    // permit are both back.
    ~Guard() {
      shared.channel.send(message);
      shared.permits->release();
      shared.tasks.done();
    }
  } guard{*shared, GateMessage{file, false, false}};
  // Tells the handler whether the outcome has reached the counters. A failure before that is
  // counted as an error of kind Other, so the file does not drop out of the run's figures.
  bool counted = false;
  try {
    const FileOutcome o = process_one_file(path, listed, *ctx, shell);
    const bool lack = is_lack_of_space(o, *ctx, path, listed);
    count_file_outcome(o, lack, counted_by_size, listed, *ctx, *counters);
    counted = true;
    guard.message.outOfSpace = lack;
    // Needs all four: a file that was skipped, was compressed beforehand or was cancelled does not
    // count as finished compression.
    guard.message.finishedCompressed = o.ok && o.processed && !o.alreadyCompressed && !o.cancelled;
  } catch (...) {
    if (!counted) {
      try {
        count_file_outcome(FileOutcome::failure(brimfold::FileOpError::Kind::Other, ""), false,
                           counted_by_size, listed, *ctx, *counters);
      } catch (...) {
      }
    }
  }
}

}  // namespace

// Takes a new generation, prepares the context and the helper pool, publishes the job, walks the
// paths and then hands files to the workers as the gate admits them. Once the walk has succeeded,
// the shutdown runs in a fixed order: tasks, workers, ticker, pool, slot, final progress. A change
// of generation ends the loop early but still goes through that shutdown.
std::expected<ProcessSummary, std::string> run_process(Shell& shell,
                                                       const std::vector<std::string>& paths,
                                                       const std::string& mode,
                                                       const ProcessOptions& options,
                                                       AppState& state, RunEnvironment env) {
  // fetch_add returns the old value: with a count of 4 this run becomes generation 5, and any
  // later bump to 6 makes generation_ok false for good, short of wraparound.
  const std::uint32_t generation = state.abort_count.fetch_add(1) + 1;
  const auto generation_ok = [&] { return state.abort_count.load() == generation; };
  // A pause left over from before must not hold up this run.
  state.paused.exchange(false);
  emit_progress(shell, scanning_payload());

  auto ctx = std::make_shared<RunContext>();
  ctx->engine = brimfold::level_options(std::min<std::uint8_t>(options.level, brimfold::kMaxLevel),
                                        options.recompress);
  ctx->mode = mode;
  ctx->options = options;
  ctx->env = std::move(env);
  ctx->administrator = is_administrator();

  bool sudo_failed = false;
  const bool system = std::any_of(paths.begin(), paths.end(),
                                  [](const std::string& p) { return brimfold::is_system_path(p); });
  // An administrator's run tries for the helper even without system paths. Failing to get it is
  // reported only when a system path needs it; otherwise the run continues with no helper.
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
    // Published after the helper fields are filled in, so whoever picks the job up from the slot
    // finds them set.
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

  auto counters = std::make_shared<RunCounters>();
  // Bytes to units of 1048576: 5242880 becomes 5.0.
  counters->totalMB = static_cast<double>(bytes_total) / 1048576.0;
  counters->totalFiles = file_count;
  const ProgressState progress{shell,       ctx,         counters, privacy_blocked,
                               bytes_total, sudo_failed, false};
  build_progress_payload(progress, "processing", std::nullopt);

  std::atomic<bool> running{true};
  std::mutex tick_mutex;
  std::condition_variable tick_cv;
  std::thread ticker([&] {
    std::unique_lock lock(tick_mutex);
    for (;;) {
      tick_cv.wait_for(lock, 250ms, [&] { return !running.load(); });
      if (!running.load()) return;
      // Dropped while the payload is built, so that the shutdown is not kept waiting for
      // tick_mutex. The flag is tested again before the next payload.
      lock.unlock();
      build_progress_payload(progress, "processing", std::nullopt);
      lock.lock();
    }
  });

  auto shared = std::make_shared<Shared>();
  const unsigned permits = permit_count(ctx->env);
  shared->permits = std::make_unique<Permits>(static_cast<std::ptrdiff_t>(permits));
  auto workers = std::make_unique<FileWorkers>(permits);
  space_gate::SpaceGate gate;
  RunFiles files(list, *ctx, state, generation);
  std::uint64_t cursor = 0;
  const auto apply = [&](const GateMessage& m) { space_gate::record_file_result(gate, files, m); };

  for (;;) {
    if (!generation_ok()) break;
    while (state.paused.load() && generation_ok()) std::this_thread::sleep_for(500ms);
    if (!generation_ok()) break;
    // Blocks while every permit is out, which may last as long as a file takes. The generation is
    // therefore checked again right after, and the permit handed back if the run was aborted
    // meanwhile.
    shared->permits->acquire();
    if (!generation_ok()) {
      shared->permits->release();
      break;
    }
    while (auto m = shared->channel.try_receive()) apply(*m);
    // Finished results were applied just above, so the gate decides with the latest outcomes.
    const space_gate::Admission a = space_gate::admit_next_file(gate, cursor, file_count, files);
    {
      std::lock_guard lock(ctx->wait_mutex);
      ctx->wait = a.wait;
    }
    if (a.kind == space_gate::Admission::Kind::nothingLeft) {
      shared->permits->release();
      break;
    }
    if (a.kind == space_gate::Admission::Kind::start) {
      std::string path = scan::scan_entry_path(list, a.file.index);
      const std::uint64_t listed = list.entries[a.file.index].size;
      // True for system paths and for every kind other than plain compression; it travels with the
      // task to count_file_outcome.
      const bool by_size = brimfold::is_system_path(brimfold::display_path(path)) ||
                           choose_file_kind(mode, options, path) != FileKind::compress;
      // Before post, so that tasks.wait() cannot miss a task that is still queued.
      shared->tasks.add();
      workers->post([&shell, path = std::move(path), listed, file = a.file, by_size, ctx, counters,
                     shared]() mutable {
        file_task(shell, std::move(path), listed, file, by_size, ctx, counters, shared);
      });
      continue;
    }
    // Nothing was started, so the permit goes back before the wait. The wait ends at the first
    // message or after two seconds, and the gate is then asked again; the 250 ms slices let an
    // abort through without sitting out the full time.
    shared->permits->release();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (generation_ok() && std::chrono::steady_clock::now() < deadline) {
      if (auto m = shared->channel.receive_for(250ms)) {
        apply(*m);
        break;
      }
    }
  }

  {
    std::lock_guard lock(ctx->wait_mutex);
    // No admission follows, so progress must stop showing a wait for space while the last tasks
    // finish.
    ctx->wait.waiting = false;
  }
  // Runs after an abort too: the tasks capture `shell` by reference, so they must end before this
  // function returns.
  shared->tasks.wait();
  workers.reset();
  {
    std::lock_guard lock(tick_mutex);
    // Set under tick_mutex; otherwise the ticker could test the flag, miss the notification and
    // sleep out its full 250 ms.
    running.store(false);
  }
  tick_cv.notify_all();
  ticker.join();
  // Closed only after the workers have been joined, since their tasks hold the context through
  // which the pool is reached.
  close_pool(ctx);
  try {
    qos::UtilityQosScope qos;
    brimfold::release_thread_scratches();
  } catch (...) {
  }
  clear_slot(state, ctx);
  // The byte total is passed only if this run was not aborted or replaced; the summary below is
  // returned either way, with what was counted so far.
  build_progress_payload(
      progress, "done", generation_ok() ? std::optional<std::uint64_t>(bytes_total) : std::nullopt);
  return ProcessSummary{counters->originalBytes.get(), counters->compressedBytes.get()};
}

}  // namespace vortle::app
