// The whole program in its real window: the built web interface, a user's folder of real files
// picked through the file dialog, shrunk and then decompressed by clicks in the page, checked on
// disk after each run. A screenshot of the window is kept at each step (VORTLE_ARTIFACTS_DIR).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "app_process.h"
#include "display.h"
#include "platform/file.h"
#include "platform/stat.h"
#include "pointer.h"

namespace vortle::window::testing {
namespace {

using app::Json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Page helpers put in front of every script: elements by their exact text.
constexpr const char* kPrelude = R"JS(
  const text = (e) => e.textContent.replace(/\s+/g, " ").trim();
  const button = (label) => [...document.querySelectorAll("button")]
      .find((b) => !b.classList.contains("tab") && text(b) === label);
  const tab = (label) => [...document.querySelectorAll("button.tab")].find((b) => text(b) === label);
  const body = () => text(document.body);
)JS";

std::string js(const std::string& body) { return kPrelude + body; }

// The program's window as a PNG in the artefacts folder, once the page has drawn its last change
// (the screens fade in over 0.2 s).
void screenshot(Hook& hook, const std::string& name) {
  hook.run(
      "await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));"
      "await new Promise((r) => setTimeout(r, 400));"
      "for (let i = 0; i < 3; ++i) await new Promise((r) => requestAnimationFrame(r));"
      "return null");
  GdkWindow* root = gdk_get_default_root_window();
  GdkRectangle area{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  if (auto w = toplevel_titled("Vortle")) gdk_rectangle_intersect(&area, &*w, &area);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
  ASSERT_NE(shot, nullptr) << name;
  fs::create_directories(VORTLE_ARTIFACTS_DIR);
  const std::string path = (fs::path(VORTLE_ARTIFACTS_DIR) / (name + ".png")).string();
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr))
      << (error ? error->message : path);
  g_clear_error(&error);
  g_object_unref(shot);
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  // Two hours old, so the engine's minimum age passes.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 7200;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A folder like a user's: text that compresses well, and two small binaries (one that compresses,
// one that does not). Path (relative) to contents.
std::map<std::string, std::string> make_folder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::mt19937 rng(7);
  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (int line = 0; text.size() < 120000; ++line) {
      text += "Entry " + std::to_string(line * (f + 1)) + ": the report lists item " +
              std::to_string(rng() % 1000) + " of the inventory, checked and filed.\n";
    }
    files["notes/report-" + std::to_string(f) + ".txt"] = text;
  }
  std::string table;
  for (std::uint32_t i = 0; i < 6000; ++i) table.append(reinterpret_cast<const char*>(&i), 4);
  files["data/table.bin"] = table;
  std::string noise(9000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  files["data/noise.bin"] = noise;
  for (const auto& [rel, bytes] : files) write_file(dir / rel, bytes);
  return files;
}

// The contents as the system reads them (decompressing a compressed file on the fly).
std::string read_through_platform(const fs::path& p) {
  auto file = platform::open(p.c_str(), O_RDONLY);
  if (!file) return "<open failed>";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return "<read failed>";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

bool compressed(const fs::path& p) {
  auto st = platform::lstat(p.c_str());
  return st && (st->st_flags & platform::UF_COMPRESSED) != 0;
}

struct App {
  fs::path dir;
  pid_t pid = -1;
  std::unique_ptr<Hook> hook;

  // Starts the program with a home of its own and the given answers for its file dialogs.
  App(const std::string& name, const Json& dialog_answers) : dir(scratch() / name) {
    const fs::path home = dir / "home";
    fs::create_directories(home);
    const fs::path socket = dir / "hook.sock";
    pid = start_process(VORTLE_EXE,
                        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                         "XDG_STATE_HOME=" + (home / "state").string(),
                         "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_CACHE_HOME=" + (home / "cache").string(),
                         "VORTLE_AUTOMATION_SOCKET=" + socket.string(),
                         "VORTLE_DIALOG_ANSWERS=" + dialog_answers.dump(),
                         "VORTLE_DIALOG_LOG=" + (dir / "dialogs.jsonl").string(),
                         "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
                        dir / "output.txt");
    hook = std::make_unique<Hook>(socket);
  }
  ~App() {
    hook.reset();
    if (pid > 0 && !wait_exit(pid, seconds(0))) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string output() const { return slurp(dir / "output.txt"); }

  // Waits for the terms screen of a first start.
  ::testing::AssertionResult terms_shown() {
    if (!hook->connected()) return ::testing::AssertionFailure() << "no hook: " << output();
    const Json root = hook->run_when_ready("return !!document.getElementById('root')");
    if (root != Json{{"ok", true}}) {
      return ::testing::AssertionFailure() << "not the built web interface: " << root.dump();
    }
    const Json r = hook->wait_for(js("return body().includes('End User License Agreement')"));
    if (r != Json{{"ok", true}}) return ::testing::AssertionFailure() << r.dump() << output();
    return ::testing::AssertionSuccess();
  }
  Json click(const std::string& label) {
    return hook->run(js("const b = button(" + Json(label).dump() +
                        "); if (!b || b.disabled) return false; b.click(); return true"));
  }
  Json click_tab(const std::string& label) {
    return hook->run(js("tab(" + Json(label).dump() + ").click(); return true"));
  }
  // The status badge of the queue's row for `path` once it is one of `badges`.
  Json badge_of(const fs::path& path, const std::string& badges, seconds limit = seconds(240)) {
    const std::string find =
        "const row = [...document.querySelectorAll('.queue-row')]"
        ".find((r) => r.dataset.path === " +
        Json(path.string()).dump() + ");";
    return hook->wait_for(js(find +
                             "const b = row && text(row.querySelector('.status-badge'));"
                             "return " +
                             Json(badges).dump() + ".split(' ').includes(b) ? b : null"),
                          limit);
  }
};

#if defined(VORTLE_EMBEDS_REAL_PAGE)
constexpr bool kRealPage = true;
#else
constexpr bool kRealPage = false;
#endif

TEST(EndToEnd, ShrinksAFolderAndDecompressesItAgainInTheRealWindow) {
  if (!kRealPage) {
    GTEST_SKIP() << "the executable embeds the stand-in page: build frontend/dist first "
                    "(cd frontend && npm run build) and configure again";
  }
  const fs::path folder = scratch() / "e2e-files" / "My Documents";
  const auto files = make_folder(folder);
  // One pick on the Compress screen, one on the Decompress screen.
  App app("e2e-run", Json::array({Json::array({folder.string()}), Json::array({folder.string()})}));
  ASSERT_TRUE(app.terms_shown());
  screenshot(*app.hook, "01-terms");

  ASSERT_EQ(app.click("I Agree to the Terms"), (Json{{"ok", true}}));
  ASSERT_EQ(app.hook->wait_for(js("return !body().includes('End User License Agreement') && "
                                  "!!tab('Compress')")),
            (Json{{"ok", true}}));
  // A first start on some systems asks for permissions; going on without them is fine here.
  app.click("Continue without");

  // The strip along the top moves the window: press on it, move, release.
  const auto before = toplevel_titled("Vortle");
  ASSERT_TRUE(before);
  pointer_to(before->x + 600, before->y + 10);
  pointer_button(true);
  // The move starts once the page's call reached the window; until then the pointer only moves.
  std::optional<GdkRectangle> moved;
  for (int i = 0; i < 600; ++i) {
    pointer_to(before->x + 720 + i % 2, before->y + 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    moved = toplevel_titled("Vortle");
    if (moved && moved->x != before->x) break;
  }
  pointer_button(false);
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->x - before->x, 120, 1) << "the window did not follow the pointer";
  EXPECT_EQ(moved->y - before->y, 90);
  app.click_tab("Compress");
  ASSERT_EQ(app.hook->wait_for(js("return body().includes('Shrink Your Data') && "
                                  "!!button('Browse Files & Folders')")),
            (Json{{"ok", true}}));
  screenshot(*app.hook, "02-compress");

  ASSERT_EQ(app.click("Browse Files & Folders"), (Json{{"ok", true}}));
  // Queued and measured: five files of the folder.
  ASSERT_EQ(app.hook->wait_for(js("return body().includes('5 files') && !!button('Shrink')")),
            (Json{{"ok", true}}))
      << app.hook->run(js("return body()")).dump();
  screenshot(*app.hook, "03-queued");

  ASSERT_EQ(app.click("Shrink"), (Json{{"ok", true}}));
  const Json shrunk = app.badge_of(folder, "DONE FAILED STOPPED");
  screenshot(*app.hook, "04-shrunk");
  ASSERT_EQ(shrunk, (Json{{"ok", "DONE"}})) << app.hook->run(js("return body()")).dump();
  const Json saved = app.hook->run(js("return body()"));
  EXPECT_NE(saved["ok"].get<std::string>().find("Total Saved"), std::string::npos) << saved.dump();

  for (const auto& [rel, bytes] : files) {
    const fs::path p = folder / rel;
    if (rel != "data/noise.bin") {
      EXPECT_TRUE(compressed(p)) << rel << " is not compressed";
    }
    auto st = platform::lstat(p.c_str());
    ASSERT_TRUE(st) << rel;
    EXPECT_EQ(st->st_size, static_cast<std::int64_t>(bytes.size())) << rel;
    EXPECT_TRUE(read_through_platform(p) == bytes) << rel << " reads back differently";
  }

  app.click_tab("Decompress");
  ASSERT_EQ(app.hook->wait_for(js("return body().includes('Decompress Your Data') && "
                                  "!!button('Browse Files & Folders')")),
            (Json{{"ok", true}}));
  ASSERT_EQ(app.click("Browse Files & Folders"), (Json{{"ok", true}}));
  ASSERT_EQ(app.hook->wait_for(js("return !!button('Decompress') && "
                                  "!!document.querySelector('.queue-row')")),
            (Json{{"ok", true}}));
  screenshot(*app.hook, "05-decompress-queued");
  ASSERT_EQ(app.click("Decompress"), (Json{{"ok", true}}));
  const Json restored = app.badge_of(folder, "DONE FAILED STOPPED");
  screenshot(*app.hook, "06-decompressed");
  ASSERT_EQ(restored, (Json{{"ok", "DONE"}})) << app.hook->run(js("return body()")).dump();

  // Plain files again: no flag, and the bytes any program reads are the originals.
  for (const auto& [rel, bytes] : files) {
    const fs::path p = folder / rel;
    EXPECT_FALSE(compressed(p)) << rel << " is still compressed";
    EXPECT_TRUE(slurp(p) == bytes) << rel << " differs after decompressing";
  }
  EXPECT_EQ(app.hook->run("return document.title"), (Json{{"ok", "Vortle"}}));
}

TEST(EndToEnd, QuitApplicationOnTheTermsScreenEndsTheProgram) {
  if (!kRealPage) GTEST_SKIP() << "the executable embeds the stand-in page";
  App app("e2e-quit", Json::array());
  ASSERT_TRUE(app.terms_shown());
  app.hook->run(js("button('Quit Application').click(); return null"));
  const auto status = wait_exit(app.pid, seconds(60));
  ASSERT_TRUE(status) << "still running after Quit Application";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << app.output();
  app.pid = -1;
}

}  // namespace
}  // namespace vortle::window::testing
