/*
 * Runs commands without a window by supplying the channels and the responder that a call needs.
 * `invoke` adds a recorder to `active_`, hands the invocation to `dispatch_command` and blocks
 * until an ok or error record arrives. Channel sends, answers and events emitted meanwhile go
 * through the recorder's `add`, which fixes their order. A separate thread runs the functions
 * queued by `run_on_main`. The shell's `mutex_` guards that queue, the waiting events and the
 * active calls, while a recorder has a lock of its own.
 */
#include "lib/app/headless_shell.h"

#include <atomic>

#include "lib/app/dispatcher.h"

namespace vortle::app {

Json HeadlessRecord::line() const {
  switch (kind) {
    case Kind::channel:
      return Json{{"channel", name}, {"record", value}};
    case Kind::event:
      return Json{{"event", name}, {"payload", value}};
    case Kind::ok:
      return Json{{"ok", value}};
    case Kind::error:
      break;
  }
  return Json{{"error", value}};
}

// Collects one call's records in order and wakes the caller at the outcome.
class HeadlessShell::Recorder {
 public:
  explicit Recorder(std::function<void(const HeadlessRecord&)> sink) : sink_(std::move(sink)) {}

  // May be called from several threads. The sink runs with `mutex_` held, so it sees the records
  // one at a time in stored order, and it must not cause another record for the same call, which
  // would lock `mutex_` twice.
  void add(HeadlessRecord r) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    bool final = r.kind == HeadlessRecord::Kind::ok || r.kind == HeadlessRecord::Kind::error;
    // Comes before the move below, which leaves `r` without its contents.
    if (sink_) sink_(r);
    records_.push_back(std::move(r));
    if (final) {
      done_ = true;
      cv_.notify_all();
    }
  }

  std::vector<HeadlessRecord> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    return records_;
  }

 private:
  std::function<void(const HeadlessRecord&)> sink_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HeadlessRecord> records_;
  bool done_ = false;
};

namespace {

class RecordingChannel final : public Channel {
 public:
  RecordingChannel(std::string name, std::function<void(HeadlessRecord)> add)
      : name_(std::move(name)), add_(std::move(add)) {}
  // The recorder ignores records that come after the call's outcome.
  void send(const Json& record) override { add_({HeadlessRecord::Kind::channel, name_, record}); }

 private:
  std::string name_;
  std::function<void(HeadlessRecord)> add_;
};

// A call has one outcome: the atomic exchange lets the first `resolve` or `reject` through and
// drops later ones, even when two threads answer together.
class RecordingResponder final : public Responder {
 public:
  explicit RecordingResponder(std::function<void(HeadlessRecord)> add) : add_(std::move(add)) {}
  void resolve(const Json& value) override {
    if (!answered_.exchange(true)) add_({HeadlessRecord::Kind::ok, {}, value});
  }
  void reject(const Json& value) override {
    if (!answered_.exchange(true)) add_({HeadlessRecord::Kind::error, {}, value});
  }

 private:
  std::function<void(HeadlessRecord)> add_;
  std::atomic<bool> answered_{false};
};

}  // namespace

HeadlessShell::HeadlessShell(AppHandle app)
    : app_(std::move(app)), main_thread_([this] { main_loop(); }) {}

HeadlessShell::~HeadlessShell() {
  stop_main_loop();
  main_thread_.join();
}

void HeadlessShell::main_loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return main_stopped_ || !main_queue_.empty(); });
      // A stop does not discard work: the loop returns once the queue is empty, so functions
      // accepted before the stop still run.
      if (main_queue_.empty()) return;
      fn = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // Runs outside the lock, so `fn` may itself call `run_on_main` or `emit`.
    fn();
  }
}

void HeadlessShell::stop_main_loop() {
  {
    std::lock_guard lock(mutex_);
    main_stopped_ = true;
  }
  cv_.notify_all();
}

bool HeadlessShell::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (main_stopped_) return false;
    main_queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

void HeadlessShell::emit(const std::string& event, const Json& payload) {
  std::shared_ptr<Recorder> active;
  {
    std::lock_guard lock(mutex_);
    if (!active_.empty()) active = active_.front();
    if (!active) events_.emplace_back(event, payload);
  }
  if (active) active->add({HeadlessRecord::Kind::event, event, payload});
}

std::vector<std::pair<std::string, Json>> HeadlessShell::take_events() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

std::vector<HeadlessRecord> HeadlessShell::invoke(Managed& managed, const std::string& command,
                                                  const Json& args,
                                                  std::function<void(const HeadlessRecord&)> sink) {
  auto recorder = std::make_shared<Recorder>(std::move(sink));
  auto add = [recorder](HeadlessRecord r) { recorder->add(std::move(r)); };
  {
    std::lock_guard lock(mutex_);
    // Registered before the dispatch, so events of a command that runs inline can already be
    // recorded with a call.
    active_.push_back(recorder);
  }
  Invocation inv;
  inv.command = command;
  inv.payload = args;
  auto channels = std::make_shared<std::map<std::string, ChannelPtr>>();
  if (args.is_object()) {
    int next = 0;
    for (auto& [key, value] : args.items()) {
      if (value.is_string() && value.get<std::string>() == "$channel") {
        // A lone argument {"onScan":"$channel"} becomes {"onScan":{"__channel__":0}}, and channel
        // "0" records under the name onScan. The loop reads `args` and writes to the copy in
        // `inv`, so its iteration is not disturbed.
        std::get<Json>(inv.payload)[key] = Json{{"__channel__", next}};
        (*channels)[std::to_string(next++)] = std::make_shared<RecordingChannel>(key, add);
      }
    }
  }
  inv.channel_of = [channels](const Json& v) -> ChannelPtr {
    if (!v.is_object() || !v.contains("__channel__") || !v["__channel__"].is_number_integer())
      return nullptr;
    auto it = channels->find(std::to_string(v["__channel__"].get<int>()));
    return it == channels->end() ? nullptr : it->second;
  };
  inv.responder = std::make_shared<RecordingResponder>(add);
  if (!dispatch_command(std::move(inv), managed)) {
    // The dispatcher gives no answer for an unknown name, so the error is recorded here; without
    // it `wait` would block forever.
    add({HeadlessRecord::Kind::error, {}, Json(command_not_found(command))});
  }
  auto records = recorder->wait();
  std::lock_guard lock(mutex_);
  std::erase(active_, recorder);
  return records;
}

}  // namespace vortle::app

namespace vortle::app {

HeadlessApp::HeadlessApp()
    : HeadlessApp(AppHandle{&build_config(), default_app_paths(build_config().identifier), {}}) {}

HeadlessApp::HeadlessApp(AppHandle app) : shell(std::move(app)) {}

}  // namespace vortle::app
