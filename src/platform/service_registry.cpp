#include "platform/service_registry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/flush.h"
#include "platform/helper_units.h"
#include "platform/root_only_path.h"

extern char** environ;

namespace vortle::platform {
namespace {

constexpr std::string_view kHelperPlist = "com.vortle.helper.plist";
constexpr std::string_view kWantsFolder = "sockets.target.wants";

std::string errno_text(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

bool is_folder(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class UnitFile { missing, installed, masked };

// What systemd makes of the unit file at `path`: a link is judged by what it leads to, and a
// unit that is /dev/null or empty is masked (systemd.unit(5)).
UnitFile unit_file(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return UnitFile::missing;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return UnitFile::missing;
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return UnitFile::masked;
  if (!S_ISREG(st.st_mode)) return UnitFile::missing;
  return st.st_size == 0 ? UnitFile::masked : UnitFile::installed;
}

// "UNIT is masked in FOLDER, ..." with the command that unmasks every masked unit.
std::string masked_text(const std::vector<std::string>& masked, const std::string& folder) {
  return masked_units_text(masked, folder) + ". Unmask first: " + unmask_command(masked);
}

// What a unit file carries unquoted and unexpanded: systemd would read '%' as a specifier, '$'
// as a variable, blanks and quotes as word breaks.
bool unit_safe_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c >= 0x80;
    if (!plain) return false;
  }
  return true;
}

// `text` with the value of every line that starts with `key` replaced by `value`.
std::string replace_line(std::string text, std::string_view key, const std::string& value) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at != 0 && text[at - 1] != '\n') {
      at += key.size();
      continue;
    }
    const std::size_t end = text.find('\n', at);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    text.replace(at, stop - at, std::string(key) + value);
    at += key.size() + value.size();
  }
  return text;
}

// Flushes `folder`, so that the names made in it stand after a power cut: 0 or the error.
int flush_folder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const auto r = full_fsync(dir);
  ::close(dir);
  return r ? 0 : r.error();
}

// Replaces the file as a whole (mode 0644), so that the service manager reads the old or the new.
int write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int e = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (e == 0 && ::fchmod(fd, 0644) != 0) e = errno;
  if (e == 0) {
    if (auto r = full_fsync(fd); !r) e = r.error();
  }
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return e;
  }
  // The new file is the disk's once its folder is flushed.
  const std::size_t cut = path.find_last_of('/');
  return flush_folder(cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut));
}

std::string systemctl_program() {
  const char* v = std::getenv(kSystemctlVariable);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("systemctl");
}

// Runs systemctl with `args` and waits for it; its output goes into the failure's text.
std::expected<void, std::string> systemctl(std::vector<std::string> args) {
  const std::string program = systemctl_program();
  std::string shown = "systemctl";
  for (const auto& a : args) shown += " " + a;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(shown + ": " + errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started =
      program.find('/') != std::string::npos
          ? ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
          : ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (started != 0) {
    ::close(out[0]);
    return std::unexpected(shown + ": " + errno_text(started));
  }
  std::string said;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < 4096) said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  for (char& c : said)
    if (c == '\n') c = ' ';
  const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : std::string("ended by a signal");
  return std::unexpected(shown + " failed (" + how + ")" + (said.empty() ? "" : ": " + said));
}

void report(std::optional<NSError>* error, std::string text) {
  if (error != nullptr) *error = NSError{std::move(text)};
}

constexpr const char* kNotFoundText =
    "The operation couldn't be completed. The service was not found.";

std::string needs_root_text() { return "Setting up the helper needs root."; }

}  // namespace

std::expected<HelperUnits, std::string> render_helper_units(const std::string& program,
                                                            const std::string& socket_path) {
  if (!unit_safe_path(program))
    return std::unexpected("The program's path " + program +
                           " cannot be written in a unit file as it is; install the program "
                           "under a path of letters, digits and / . _ - + only");
  // /var/run is the old name of /run: systemd wants the new one.
  std::string listen = socket_path;
  if (listen.starts_with("/var/run/")) listen.erase(0, 4);
  if (!unit_safe_path(listen))
    return std::unexpected("The helper's socket path " + socket_path +
                           " cannot be written in a unit file as it is");
  HelperUnits units;
  units.socket = replace_line(kShippedSocketUnit, "ListenStream=", listen);
  std::string exec = program + " --daemon";
  if (socket_path != kDefaultHelperSocket)
    exec = program + " --daemon\nEnvironment=" + kHelperSocketVariable + "=" + socket_path;
  units.service = replace_line(kShippedServiceUnit, "ExecStart=", exec);
  return units;
}

std::expected<std::string, std::string> own_program_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return std::unexpected("Cannot read this program's path: " + errno_text(errno));
  if (static_cast<std::size_t>(n) >= path.size())
    return std::unexpected(std::string("Cannot read this program's path: it is too long"));
  path.resize(static_cast<std::size_t>(n));
  // A file replaced or removed since this process started is no program to start again.
  if (path.ends_with(" (deleted)"))
    return std::unexpected("This program's file " + path.substr(0, path.size() - 10) +
                           " was replaced or removed since it started");
  return path;
}

std::string masked_units_text(const std::vector<std::string>& units, const std::string& folder) {
  std::string names;
  for (const auto& u : units) names += (names.empty() ? "" : " and ") + u;
  return names + (units.size() == 1 ? " is" : " are") + " masked in " + folder +
         ", so systemd never starts the helper";
}

std::string unmask_command(const std::vector<std::string>& units) {
  std::string command = "sudo systemctl unmask";
  for (const auto& u : units) command += " " + u;
  return command;
}

bool service_manager_runs() {
  const char* v = std::getenv(kSystemctlVariable);
  if (v != nullptr && *v != '\0') return true;
  return is_folder("/run/systemd/system");
}

SMAppService SMAppService::daemonServiceWithPlistName(std::string plist_name) {
  return SMAppService(std::move(plist_name));
}

std::string SMAppService::unit_folder() {
  const char* v = std::getenv(kUnitFolderVariable);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kDefaultUnitFolder);
}

long SMAppService::status() const {
  const std::string folder = unit_folder();
  if (name_ != kHelperPlist || !is_folder(folder)) return SMAppServiceStatusNotFound;
  const UnitFile socket = unit_file(folder + "/" + kHelperSocketUnit);
  const UnitFile service = unit_file(folder + "/" + kHelperServiceUnit);
  if (socket == UnitFile::masked || service == UnitFile::masked)
    return SMAppServiceStatusNotRegistered;
  if (socket == UnitFile::missing && service == UnitFile::missing)
    return SMAppServiceStatusNotRegistered;
  const bool enabled = unit_file(folder + "/" + std::string(kWantsFolder) + "/" +
                                 kHelperSocketUnit) == UnitFile::installed;
  if (socket == UnitFile::installed && service == UnitFile::installed && enabled)
    return SMAppServiceStatusEnabled;
  return SMAppServiceStatusRequiresApproval;
}

std::vector<std::string> SMAppService::masked_units() const {
  std::vector<std::string> masked;
  if (name_ != kHelperPlist) return masked;
  const std::string folder = unit_folder();
  for (const char* unit : {kHelperSocketUnit, kHelperServiceUnit})
    if (unit_file(folder + "/" + unit) == UnitFile::masked) masked.emplace_back(unit);
  return masked;
}

bool SMAppService::registerAndReturnError(std::optional<NSError>* error,
                                          const std::string& socket_path) const {
  if (::geteuid() != 0) {
    report(error, needs_root_text());
    return false;
  }
  const std::string folder = unit_folder();
  if (name_ != kHelperPlist || !is_folder(folder)) {
    report(error, name_ != kHelperPlist ? std::string(kNotFoundText)
                                        : "There is no systemd unit folder at " + folder + ".");
    return false;
  }
  if (const auto masked = masked_units(); !masked.empty()) {
    report(error, masked_text(masked, folder) + ".");
    return false;
  }
  auto program = own_program_path();
  if (!program) {
    report(error, program.error());
    return false;
  }
  // Root starts whatever file the unit names: a user who can change it, or a folder on its way,
  // could have root run code of theirs.
  auto judged = judge_root_only(*program);
  if (!judged) {
    report(error, "Cannot tell who can change " + *program + ": " + errno_text(judged.error()));
    return false;
  }
  if (judged->changeable_by_others) {
    report(error, "Refusing to register " + judged->real_path + ": " +
                      *judged->changeable_by_others +
                      " can be changed by users other than root. Install the program where only "
                      "root can write.");
    return false;
  }
  auto units = render_helper_units(judged->real_path, socket_path);
  if (!units) {
    report(error, units.error());
    return false;
  }
  const std::string socket_unit = folder + "/" + kHelperSocketUnit;
  for (const auto& [name, text] : {std::pair{std::string(kHelperServiceUnit), units->service},
                                   std::pair{std::string(kHelperSocketUnit), units->socket}}) {
    if (int e = write_file(folder + "/" + name, text); e != 0) {
      report(error, "Cannot write " + folder + "/" + name + ": " + errno_text(e));
      return false;
    }
  }
  // Enabling is this link, as `systemctl enable` makes it for WantedBy=sockets.target.
  const std::string wants = folder + "/" + std::string(kWantsFolder);
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) {
    report(error, "Cannot make " + wants + ": " + errno_text(errno));
    return false;
  }
  const std::string link = wants + "/" + kHelperSocketUnit;
  ::unlink(link.c_str());
  if (::symlink(socket_unit.c_str(), link.c_str()) != 0) {
    report(error, "Cannot enable " + std::string(kHelperSocketUnit) + ": " + errno_text(errno));
    return false;
  }
  // The link and the folder that holds it, a new one in the unit folder, stand after a power
  // cut only once both folders are flushed: then "installed" is what the disk holds.
  for (const std::string& f : {wants, folder}) {
    if (int e = flush_folder(f); e != 0) {
      report(error, "Cannot enable " + std::string(kHelperSocketUnit) + ": " + f +
                        " could not be flushed to the disk: " + errno_text(e));
      return false;
    }
  }
  if (!service_manager_runs()) return true;
  // A daemon of an earlier registration may run another program: the next connection starts
  // the one just written.
  for (auto args : {std::vector<std::string>{"daemon-reload"},
                    std::vector<std::string>{"try-restart", kHelperServiceUnit},
                    std::vector<std::string>{"restart", kHelperSocketUnit}}) {
    if (auto done = systemctl(std::move(args)); !done) {
      report(error, done.error());
      return false;
    }
  }
  return true;
}

bool SMAppService::unregisterAndReturnError(std::optional<NSError>* error) const {
  if (::geteuid() != 0) {
    report(error, "Removing the helper needs root.");
    return false;
  }
  const std::string folder = unit_folder();
  if (name_ != kHelperPlist || !is_folder(folder)) {
    report(error, name_ != kHelperPlist ? std::string(kNotFoundText)
                                        : "There is no systemd unit folder at " + folder + ".");
    return false;
  }
  const bool manager = service_manager_runs();
  const std::string socket_unit = folder + "/" + kHelperSocketUnit;
  const std::string service_unit = folder + "/" + kHelperServiceUnit;
  if (manager && (unit_file(socket_unit) == UnitFile::installed ||
                  unit_file(service_unit) == UnitFile::installed)) {
    if (auto done = systemctl({"stop", kHelperSocketUnit, kHelperServiceUnit}); !done) {
      report(error, done.error());
      return false;
    }
  }
  for (const std::string& path :
       {folder + "/" + std::string(kWantsFolder) + "/" + kHelperSocketUnit, socket_unit,
        service_unit}) {
    // A mask is the administrator's word that the unit must not run: it stays.
    if ((path == socket_unit || path == service_unit) && unit_file(path) == UnitFile::masked)
      continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      report(error, "Cannot remove " + path + ": " + errno_text(errno));
      return false;
    }
  }
  // Removed only once the disk says so: a power cut must not bring the helper back at the next
  // start.
  for (const std::string& f : {folder + "/" + std::string(kWantsFolder), folder}) {
    if (!is_folder(f)) continue;
    if (int e = flush_folder(f); e != 0) {
      report(error, "Cannot remove the helper's units: " + f +
                        " could not be flushed to the disk: " + errno_text(e));
      return false;
    }
  }
  if (manager) {
    if (auto done = systemctl({"daemon-reload"}); !done) {
      report(error, done.error());
      return false;
    }
  }
  return true;
}

// Linux has no Login Items: there is nothing to open.
void SMAppService::openSystemSettingsLoginItems() {}

}  // namespace vortle::platform
