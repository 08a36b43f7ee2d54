// The real program's window driven at length as a restless user and a buggy page would drive
// it: resizes between the sizes the interface is laid out for, tab switches, a channel with
// thousands of records, calls with bad arguments and malformed messages, idle spells and page
// reloads; at the end the process must still run and answer. VORTLE_SOAK_SECONDS sets the
// length (90 s by default); however short, it runs the four rounds that hold
// every kind of step. Also: the window's minimum size and its frame, and a close in the
// middle of a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app_process.h"
#include "display.h"
#include "platform/stat.h"
#include "pointer.h"

namespace vortle::window::testing {
namespace {

using app::Json;
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kPrelude = R"JS(
  const text = (e) => e.textContent.replace(/\s+/g, " ").trim();
  const button = (label) => [...document.querySelectorAll("button")]
      .find((b) => !b.classList.contains("tab") && text(b) === label);
  const tab = (label) => [...document.querySelectorAll("button.tab")].find((b) => text(b) === label);
  const shell = window.__VORTLE_SHELL__;
)JS";

std::string js(const std::string& body) { return kPrelude + body; }

const Json kTrue = Json{{"ok", true}};

#if defined(VORTLE_EMBEDS_REAL_PAGE)
constexpr bool kRealPage = true;
#else
constexpr bool kRealPage = false;
#endif

// The program with a home of its own, past its terms screen.
struct Program {
  fs::path dir;
  pid_t pid = -1;
  std::unique_ptr<Hook> hook;

  explicit Program(const std::string& name) : dir(scratch() / name) {
    const fs::path home = dir / "home";
    fs::create_directories(home);
    const fs::path socket = dir / "hook.sock";
    pid = start_process(VORTLE_EXE,
                        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                         "XDG_STATE_HOME=" + (home / "state").string(),
                         "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_CACHE_HOME=" + (home / "cache").string(),
                         "VORTLE_AUTOMATION_SOCKET=" + socket.string(), "VORTLE_DIALOG_ANSWERS=[]",
                         "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
                        dir / "output.txt");
    hook = std::make_unique<Hook>(socket);
  }
  ~Program() {
    hook.reset();
    if (pid > 0 && !wait_exit(pid, seconds(0))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string output() const { return slurp(dir / "output.txt"); }
  bool alive() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // The tabs are up (the terms accepted, the permissions step passed).
  ::testing::AssertionResult ready() {
    if (!hook->connected()) return ::testing::AssertionFailure() << "no hook: " << output();
    hook->run_when_ready("return true");
    const Json r =
        hook->wait_for(js("const agree = button('I Agree to the Terms'); if (agree) agree.click();"
                          "const skip = button('Continue without'); if (skip) skip.click();"
                          "return !!tab('Compress') && !button('Continue without')"));
    if (r != kTrue) return ::testing::AssertionFailure() << r.dump() << output();
    return ::testing::AssertionSuccess();
  }
};

// The page's inner size once it is `w` x `h`; the last size seen otherwise.
Json wait_inner_size(Hook& hook, int w, int h) {
  return hook.wait_for("return innerWidth === " + std::to_string(w) +
                           " && innerHeight === " + std::to_string(h) + " ? true : null",
                       seconds(60))
                     .value("ok", Json()) == true
             ? Json(true)
             : hook.run("return [innerWidth, innerHeight]");
}

// Calls that must each be refused with a text, and messages that are no calls at all.
constexpr const char* kBadCalls = R"JS(
  const calls = [
    ["process_paths", { paths: 5, mode: [], options: "x" }],
    ["start_scan", { scanId: {}, paths: null, levels: "all" }],
    ["measure_paths", { measureId: 1, paths: [1, 2] }],
    ["estimate_levels", { paths: "/", levels: {} }],
    ["no_such_command", {}],
    ["plugin:event|listen", { event: 3 }],
    ["plugin:dialog|confirm", { message: "x" }],
  ];
  const out = [];
  for (const [cmd, args] of calls) {
    try { await shell.invoke(cmd, args); out.push(cmd + " resolved"); }
    catch (e) { if (typeof e !== "string" || !e) out.push(cmd + " rejected without a text"); }
  }
  const post = (m) => window.webkit.messageHandlers.vortle.postMessage(m);
  for (const m of ["", "{", "[]", JSON.stringify({ op: "invoke" }), 42, { op: "pull" }]) {
    try { await post(m); out.push("accepted " + JSON.stringify(m)); } catch (e) {}
  }
  return out;
)JS";

TEST(Soak, TheWindowLivesThroughMinutesOfResizesTabsChannelsBadCallsAndReloads) {
  if (!kRealPage) GTEST_SKIP() << "the executable embeds the stand-in page";
  const char* length = std::getenv("VORTLE_SOAK_SECONDS");
  const auto span = seconds(length != nullptr ? std::atoi(length) : 90);
  // A channel's worth of records: one per path measured.
  const fs::path folder = scratch() / "soak-files";
  fs::create_directories(folder);
  constexpr int kPaths = 2000;
  Json paths = Json::array();
  for (int i = 0; i < kPaths; ++i) {
    const fs::path p = folder / ("f" + std::to_string(i));
    std::ofstream(p) << i;
    paths.push_back(p.string());
  }
  const std::string measure =
      js("const paths = " + paths.dump() +
         ";"
         "const ch = new shell.Channel(); const got = [];"
         "ch.onmessage = (r) => got.push(r.path);"
         "await shell.invoke('measure_paths', { measureId: 'soak', paths, onMeasured: ch });"
         "return got.length === paths.length && got.every((p, i) => p === paths[i]) ? true : "
         "got.length");

  Program app("soak");
  ASSERT_TRUE(app.ready());
  const std::pair<int, int> sizes[] = {{700, 500}, {1280, 800}, {880, 600}};
  const char* tabs[] = {"Scanner", "Compress", "Decompress", "Settings", "About"};
  const auto end = std::chrono::steady_clock::now() + span;
  int round = 0;
  // Round 4 is the first to have done every kind of step (a measure, an idle spell, a reload).
  while (round < 4 || std::chrono::steady_clock::now() < end) {
    ++round;
    SCOPED_TRACE("round " + std::to_string(round));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const auto [w, h] = sizes[i];
      ASSERT_TRUE(resize_toplevel("Vortle", w, h)) << app.output();
      ASSERT_EQ(wait_inner_size(*app.hook, w, h), Json(true)) << w << "x" << h;
      const std::string label = tabs[(round + i) % std::size(tabs)];
      ASSERT_EQ(app.hook->wait_for(js("const t = tab(" + Json(label).dump() +
                                      "); t.click(); return t.classList.contains('active')"),
                                   seconds(60)),
                kTrue)
          << label;
      ASSERT_EQ(app.hook->run(js(kBadCalls)), (Json{{"ok", Json::array()}}));
    }
    if (round % 2 == 0) {
      ASSERT_EQ(app.hook->run(measure), kTrue);
    }
    if (round % 3 == 0) {
      // An idle spell: nothing asks the page or the window anything for longer than WebKit keeps
      // its unused script context, while the page waits for its next batch.
      std::this_thread::sleep_for(seconds(12));
    }
    if (round % 4 == 0) {
      app.hook->run("window.__old = true; setTimeout(() => location.reload(), 50); return true");
      ASSERT_EQ(app.hook->wait_for("return !window.__old && document.readyState === 'complete' && "
                                   "!!window.__VORTLE_SHELL__"),
                kTrue);
      ASSERT_TRUE(app.ready()) << "after the reload";
    }
    ASSERT_TRUE(app.alive()) << app.output();
  }
  ASSERT_TRUE(app.alive()) << app.output();
  EXPECT_EQ(app.hook->run("return document.title"), (Json{{"ok", "Vortle"}}));
  EXPECT_EQ(app.hook->run(js("return (await shell.invoke('get_app_version')).length > 0")), kTrue);
  // And it still ends as it should.
  app.hook->run("setTimeout(() => window.close(), 0); return null");
  const auto status = wait_exit(app.pid, seconds(60));
  ASSERT_TRUE(status) << "still running after window.close()";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << app.output();
  app.pid = -1;
}

TEST(Soak, TheWindowAsksForItsMinimumSizeAndDrawsNoFrameAroundThePage) {
  if (!kRealPage) GTEST_SKIP() << "the executable embeds the stand-in page";
  Program app("frame");
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(toplevel_minimum_size("Vortle"), std::make_pair(700, 500));
  // The page gets the whole window: no border or resize padding around it.
  ASSERT_TRUE(resize_toplevel("Vortle", 1000, 700));
  EXPECT_EQ(wait_inner_size(*app.hook, 1000, 700), Json(true));
  // Nothing here enforces the hints; the page is still laid out at the minimum.
  ASSERT_TRUE(resize_toplevel("Vortle", 500, 300));
  EXPECT_EQ(app.hook->wait_for("return innerWidth >= 700 && innerHeight >= 500 ? true : null"),
            kTrue);
}

// Closing the window while a run shrinks a folder: the process ends cleanly and soon, and every
// file is still there with its size.
TEST(Soak, ClosingTheWindowInTheMiddleOfARunEndsCleanlyWithEveryFileIntact) {
  if (!kRealPage) GTEST_SKIP() << "the executable embeds the stand-in page";
  const fs::path folder = scratch() / "closing-files";
  fs::create_directories(folder);
  constexpr std::uintmax_t kSize = 262147;
  std::string bytes;
  for (int line = 0; bytes.size() < kSize; ++line)
    bytes += "Line " + std::to_string(line) + " of a long and very repetitive text file.\n";
  bytes.resize(kSize);
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << bytes;
  // Old enough for the engine's minimum age.
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = folder / ("f" + std::to_string(i));
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
  }
  Program app("closing");
  ASSERT_TRUE(app.ready());
  const Json started = app.hook->run(
      js("window.__progress = 0;"
         "await shell.listen('progress-update', (e) => {"
         "  const p = e.payload; const n = (p.compressedCount || 0) + (p.skippedCount || 0) +"
         "    (p.failedCount || 0) + (p.alreadyCompressedCount || 0);"
         "  if (p.phase === 'processing') window.__progress = Math.max(window.__progress, n); });"
         "window.__run = shell.invoke('process_paths', { paths: [" +
         Json(folder.string()).dump() +
         "], mode: 'compress', options: { imageCompressionEnabled: false, outputFormat: 'jxl',"
         " effort: 7, nativeAlgo: 'automatic', level: 5 } }).then(() => 'done', (e) => e);"
         "return true"));
  ASSERT_EQ(started, kTrue);
  const Json midway =
      app.hook->wait_for("return window.__progress > 0 ? window.__progress : null", seconds(240));
  ASSERT_TRUE(midway.contains("ok") && midway["ok"].is_number()) << midway.dump() << app.output();
  ASSERT_LT(midway["ok"].get<int>(), kFiles) << "the run ended before the window closed";
  app.hook->run("setTimeout(() => window.close(), 0); return null");
  const auto status = wait_exit(app.pid, seconds(60));
  ASSERT_TRUE(status) << "still running after window.close()";
  app.pid = -1;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << app.output();
  EXPECT_EQ(app.output().find("did not end"), std::string::npos) << app.output();
  // Shrunk or not, every file is there with its size as the system reads it (the end-to-end test
  // reads contents back).
  int seen = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ++seen;
    auto st = platform::lstat(e.path().c_str());
    ASSERT_TRUE(st) << e.path();
    EXPECT_EQ(static_cast<std::uintmax_t>(st->st_size), kSize) << e.path();
  }
  EXPECT_EQ(seen, kFiles);
}

}  // namespace
}  // namespace vortle::window::testing
