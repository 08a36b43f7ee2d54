// The window's memory over repeated runs: each executable given starts as the real window on a
// virtual display of its own, and a script in its page runs compress and restore of a copy of
// the corpus through process_paths, one after the other, as the queue of the Compress screen
// does. After each run (and a settling second) the resident set of the window's own process and
// of its web processes is read. Executables alternate run by run, each with its own window and
// its own copy of the files, so that two builds meet the same machine state.
//
//   window_memory [--runs N] [--level L] [--settle-ms MS] [--max-bytes N[K|M|G]] --corpus DIR
//   EXE...
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

// Measures how a window's resident memory moves as the same folder is compressed and restored over
// and over. main sets up a temporary root, one X display shared by all windows, and for each
// executable a Window plus its own copy of the files. A Window has to be connected and pass
// wait_ready before process is called; each call blocks until the page answers, so one window
// works at a time. Readings gather in the Columns and are printed as a Markdown table only after
// the last run. Cleanup rests on destructors, which end the windows first, then the display, then
// remove the root.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads the VmRSS line of the process's status file. strtoull starts after the six characters of
// the label, skips the blanks and stops before the unit. A process that has gone, or has no such
// line, counts as 0.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The processes whose parent is `pid` (WebKit's web and network processes).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The program name in parentheses may itself hold spaces or a closing parenthesis, so fields
    // are counted from the last one. From "4711 (Web Content) S 4700" the rest is "S 4700", which
    // gives state S and parent 4700.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// Starts args[0], looked up on PATH, with stdout and stderr both appended to `log`. Returns the
// process id, which the caller must wait for, or -1 when the start fails.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& log) {
  // The given variables come before the inherited ones: where a name occurs twice, getenv finds
  // the first, so a HOME given here wins over the caller's.
  std::vector<std::string> all(env);
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  // Pointers are taken only once `all` is complete, since growing the vector would move its
  // strings. Both string vectors must live until posix_spawnp returns.
  std::vector<char*> envp, argv;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a(args);
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Xvfb on a display it picks itself.
struct Display {
  pid_t pid = -1;
  std::string name;
  // Leaves `name` empty when the pipe or the server fails; main checks that instead of an
  // exception.
  Display() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Xvfb inherits the write end under its number and writes the chosen display there, followed
    // by a newline. The parent then closes its own copy, so that a server that dies early ends the
    // read below instead of blocking it forever.
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp",      nullptr};
    if (::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char c;
    std::string number;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // "99" read from the pipe becomes ":99", the form DISPLAY takes.
    if (!number.empty()) name = ":" + number;
  }
  ~Display() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// One window: the program with a home of its own, driven through its automation socket.
class Window {
 public:
  Window(const std::string& exe, const fs::path& dir, const std::string& display) : dir_(dir) {
    fs::create_directories(dir / "home");
    const fs::path socket = dir / "hook.sock";
    const fs::path home = dir / "home";
    pid_ = spawn(
        {exe},
        {"DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "HOME=" + home.string(),
         "XDG_DATA_HOME=" + (home / "data").string(), "XDG_STATE_HOME=" + (home / "state").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(),
         "XDG_CACHE_HOME=" + (home / "cache").string(),
         "VORTLE_AUTOMATION_SOCKET=" + socket.string(), "VORTLE_DIALOG_ANSWERS=[]",
         "WEBKIT_DISABLE_COMPOSITING_MODE=1"},
        dir / "output.txt");
    // The socket appears only some time after the program starts, so connecting is tried up to 600
    // times, 100 ms apart, about a minute. A failed start (pid_ of -1) skips the loop, and fd_
    // stays -1 when no try succeeds.
    for (int i = 0; i < 600 && fd_ < 0 && pid_ > 0; ++i) {
      // Each try takes a new socket, because the state of one whose connect failed is not
      // specified.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  ~Window() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Allows 50 waits of 100 ms, about five seconds, for an orderly end after SIGTERM.
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool connected() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  std::string output() const {
    std::ifstream in(dir_ / "output.txt");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Sends one script and blocks for its answer, one JSON value per line each way; dump escapes
  // line breaks within the script, so the request stays on one line. Gives null when the write
  // falls short or the connection closes, and a discarded value, not an exception, when the answer
  // is not JSON.
  Json run(const std::string& js) {
    const std::string line = Json{{"js", js}}.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    std::string got;
    char c;
    // Reading byte by byte stops exactly at the newline, so nothing of a later answer is taken and
    // lost.
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') return Json::parse(got, nullptr, false);
      got += c;
    }
    return nullptr;
  }
  bool wait_ready() {
    for (int i = 0; i < 600; ++i) {
      // The script yields false while the page loads, and "undefined" until the shell object
      // exists. Only the answer {"ok": "object"} ends the wait; a failed call compares unequal and
      // is tried again.
      if (run("return document.readyState === 'complete' && typeof window.__VORTLE_SHELL__") ==
          Json{{"ok", "object"}})
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // One processing run of `folder`, awaited in the page: its answer or its error.
  Json process(const fs::path& folder, const std::string& mode, int level) {
    const Json options{
        {"imageCompressionEnabled", false}, {"outputFormat", "jpeg"}, {"effort", 7},
        {"nativeAlgo", "automatic"},        {"level", level},         {"recompress", false}};
    const Json args{{"paths", {folder.string()}}, {"mode", mode}, {"options", options}};
    // JSON is also a valid JavaScript expression, so the arguments go in as a literal, with quotes
    // and backslashes in the path already escaped. The await holds back the answer until the run
    // has ended.
    return run("return await window.__VORTLE_SHELL__.invoke('process_paths', " + args.dump() + ")");
  }
  // The window's own resident set and its web processes' together, in MiB.
  std::pair<double, double> rss_mib() const {
    std::uint64_t web = 0;
    // Pages shared between processes count in each one's resident set, so this sum can exceed the
    // memory really in use.
    for (pid_t c : children_of(pid_)) web += rss_kib(c);
    return {static_cast<double>(rss_kib(pid_)) / 1024.0, static_cast<double>(web) / 1024.0};
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Copies up to `max_bytes` of the corpus's regular files (in a fixed order) into `to`, keeping
// their times, so that the engine takes them as old enough.
std::uint64_t copy_corpus(const fs::path& from, const fs::path& to, std::uint64_t max_bytes) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    std::error_code ec;
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting makes each window's copy hold the same files
  // when the limit cuts some off.
  std::sort(files.begin(), files.end());
  std::uint64_t total = 0;
  for (const auto& f : files) {
    const std::uint64_t size = fs::file_size(f);
    // A file that would pass the limit is skipped, but later ones may still fit: with a limit of
    // 100 and sizes 60, 50 and 30, the first and third are copied, for a total of 90.
    if (total + size > max_bytes) continue;
    const fs::path dest = to / fs::relative(f, from);
    fs::create_directories(dest.parent_path());
    fs::copy_file(f, dest, fs::copy_options::overwrite_existing);
    fs::last_write_time(dest, fs::last_write_time(f));
    total += size;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, level = 9, settle_ms = 1500;
  std::uint64_t max_bytes = 100ull << 20;
  std::string corpus;
  std::vector<std::string> exes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs")
      runs = std::atoi(bench::option_value(argc, argv, i).c_str());
    else if (a == "--level")
      level = std::atoi(bench::option_value(argc, argv, i).c_str());
    else if (a == "--settle-ms")
      settle_ms = std::atoi(bench::option_value(argc, argv, i).c_str());
    else if (a == "--max-bytes") {
      auto v = bench::parse_size(bench::option_value(argc, argv, i));
      if (!v) return 2;
      max_bytes = *v;
    } else if (a == "--corpus")
      corpus = bench::option_value(argc, argv, i);
    else
      exes.push_back(a);
  }
  if (corpus.empty() || exes.empty() || runs < 1) {
    std::fprintf(stderr,
                 "usage: window_memory [--runs N] [--level L] [--settle-ms MS] "
                 "[--max-bytes N] --corpus DIR EXE...\n");
    return 2;
  }
  char tmpl[] = "/var/tmp/vortle-window-memory-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  // The corpus copies go however the run ends (declared first: the windows using them end first).
  struct RemoveRoot {
    fs::path path;
    ~RemoveRoot() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_root{root};
  // Declared before the columns, so the X server outlives the windows that draw on it.
  Display display;
  if (display.name.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }

  struct Column {
    std::unique_ptr<Window> window;
    fs::path data;
    double before = 0;
    std::vector<std::pair<double, double>> after;  // window, web: after each run
  };
  std::vector<Column> columns(exes.size());
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < exes.size(); ++k) {
    Column& c = columns[k];
    c.data = root / ("data" + std::to_string(k));
    // Same corpus and same limit for each window, so the last total stands for all of them in the
    // heading.
    bytes = copy_corpus(corpus, c.data, max_bytes);
    c.window =
        std::make_unique<Window>(exes[k], root / ("window" + std::to_string(k)), display.name);
    if (!c.window->connected() || !c.window->wait_ready()) {
      std::fprintf(stderr, "%s did not come up:\n%s\n", exes[k].c_str(),
                   c.window->output().c_str());
      return 1;
    }
  }
  // All windows are up by now; the pause lets memory from starting settle before the figure that
  // later runs are compared with.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (auto& c : columns) c.before = c.window->rss_mib().first;

  for (int r = 0; r < runs; ++r) {
    // Even rounds compress and odd ones restore what the round before compressed, so an odd number
    // of runs ends with a compress. The mode is the same for each window within a round.
    const std::string mode = r % 2 == 0 ? "compress" : "restore";
    for (std::size_t k = 0; k < columns.size(); ++k) {
      Column& c = columns[k];
      const Json answer = c.window->process(c.data, mode, level);
      // Null and discarded answers are not objects, so a lost connection ends the benchmark here
      // just as an error from the page does.
      if (!answer.is_object() || !answer.contains("ok")) {
        std::fprintf(stderr, "%s: run %d failed: %s\n", exes[k].c_str(), r + 1,
                     answer.dump().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
      c.after.push_back(c.window->rss_mib());
      std::fprintf(stderr, "run %d %s, window %zu: %.0f MiB\n", r + 1, mode.c_str(), k + 1,
                   c.after.back().first);
    }
  }

  std::printf("%d runs at level %d (compress and restore in turn) of %.1f MB, RSS in MiB\n\n", runs,
              level, static_cast<double>(bytes) / 1e6);
  std::printf("| run |");
  for (std::size_t k = 0; k < exes.size(); ++k)
    std::printf(" window %zu | web %zu |", k + 1, k + 1);
  std::printf("\n|---|");
  for (std::size_t k = 0; k < exes.size(); ++k) std::printf("---|---|");
  std::printf("\n| before |");
  // The web cell stays blank because only the window's own figure was kept from before the runs.
  for (const auto& c : columns) std::printf(" %.0f | |", c.before);
  std::printf("\n");
  for (int r = 0; r < runs; ++r) {
    std::printf("| %d %s |", r + 1, r % 2 == 0 ? "compress" : "restore");
    for (const auto& c : columns)
      std::printf(" %.0f | %.0f |", c.after[r].first, c.after[r].second);
    std::printf("\n");
  }
  std::printf("| most above before |");
  for (const auto& c : columns) {
    // Starting from 0 means a window that never rose above its first figure shows +0, not a
    // negative number. With 180 before and 195, 210 and 205 after, the row shows +30.
    double most = 0;
    for (const auto& a : c.after) most = std::max(most, a.first - c.before);
    std::printf(" %+.0f | |", most);
  }
  std::printf("\n\n");
  // The table names windows by number only; this list ties each number to its executable.
  for (std::size_t k = 0; k < exes.size(); ++k) std::printf("%zu: %s\n", k + 1, exes[k].c_str());
  return 0;
}
