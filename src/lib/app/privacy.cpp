/*
 * Answers two questions about macOS privacy grants. Full Disk Access is judged by opening a few
 * files and watching for EPERM. App Management is read from the system and the user TCC database
 * by running sqlite3 and parsing the numbers it prints. When the user database cannot be read at
 * its usual path, `app_management_state` looks for others among the files that tccd has open, as
 * listed by lsof, and keeps what it finds in the environment's cache. Failures are carried as
 * errors apart from empty results, because the final answer tells "unknown" from "off".
 */
#include "lib/app/privacy.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "qos/tool_process.h"
#include "scan/home.h"

namespace vortle::app {

std::vector<std::string> TccDatabaseCache::get() const {
  std::lock_guard lock(mutex_);
  return databases_;
}

void TccDatabaseCache::offer(const std::vector<std::string>& found) {
  std::lock_guard lock(mutex_);
  if (databases_.empty() && !found.empty()) databases_ = found;
}

std::string PrivacyEnvironment::system_path(std::string_view fixed) const {
  // Trailing slashes go because `fixed` begins with one: a root of "/" becomes empty and "/tmp/r/"
  // gives "/tmp/r/Library/...".
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(fixed);
}

const PrivacyEnvironment& default_privacy_environment() {
  // Built once, at the first call, so later changes to the variables have no effect. A variable
  // that is set but empty counts as unset and keeps the default.
  static const PrivacyEnvironment env = [] {
    PrivacyEnvironment e;
    auto setting = [](const char* name, std::string& into) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') into = v;
    };
    setting(kPrivacyRootVariable, e.root);
    setting(kSqlite3Variable, e.sqlite3);
    setting(kLsofVariable, e.lsof);
    return e;
  }();
  return env;
}

std::vector<std::string> full_disk_access_probes(const PrivacyEnvironment& env) {
  return {env.system_path(kSystemTccDb),
          env.system_path("/Library/Preferences/com.apple.TimeMachine.plist"),
          scan::expand_home_path("~/Library/Mail")};
}

bool has_full_disk_access(const PrivacyEnvironment& env) {
  for (const std::string& probe : full_disk_access_probes(env)) {
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO.
    int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // With none of the files present, the opens fail with ENOENT and the answer is true.
    if (errno == EPERM) return false;
  }
  return true;
}

std::string app_management_query(std::string_view bundle_id) {
  std::string escaped;
  for (char c : bundle_id) {
    escaped += c;
    // Doubling keeps an apostrophe inside the SQL literal: a'b is sent as 'a''b', where a single
    // one would end the string early.
    if (c == '\'') escaped += '\'';
  }
  return "SELECT auth_value FROM access WHERE service = 'kTCCServiceSystemPolicyAppBundles' AND "
         "client = '" +
         escaped + "';";
}

namespace {

// The length of the Unicode white-space character that `s` begins with (UTF-8), or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE3\x80\x80") || starts("\xE2\x80\xA8") ||
      starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F")) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000 to U+200A
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The suffix must be one white-space character from end to end. For a digit followed by C2 A0,
    // the last byte alone gives 0 and the last two give 2, so both are trimmed together.
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::vector<std::string_view> output_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final newline adds no empty line: "2\n0\n" gives "2" and "0". A blank line in between is
  // kept, and `query_tcc_auth_values` then fails on it.
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool ran_clean(const std::expected<qos::ToolOutput, qos::OsError>& r) {
  // The exit code has a meaning only after a normal exit, so a tool ended by a signal counts as
  // failed.
  return r && WIFEXITED(r->wait_status) && WEXITSTATUS(r->wait_status) == 0;
}

}  // namespace

std::expected<int, std::monostate> parse_auth_values(std::string_view line) {
  while (std::size_t n = space_at_front(line)) line.remove_prefix(n);
  while (std::size_t n = space_at_back(line)) line.remove_suffix(n);
  bool negative = false;
  if (!line.empty() && (line[0] == '+' || line[0] == '-')) {
    negative = line[0] == '-';
    line.remove_prefix(1);
  }
  if (line.empty()) return std::unexpected(std::monostate{});
  long long value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::unexpected(std::monostate{});
    value = value * 10 + (c - '0');
    // Checking after each digit keeps `value` from overflowing on long input. The limit is one
    // above the largest int so that -2147483648 can pass; without the minus sign, the same digits
    // are refused by the check after the loop.
    if (value > 2147483648LL) return std::unexpected(std::monostate{});
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) return std::unexpected(std::monostate{});
  return static_cast<int>(value);
}

// Invalid UTF-8 in the tools' output would be replaced before parsing; no replacement can make a
// line parse as a number or match a database path, so the bytes are read as they are.
std::expected<AuthValues, std::monostate> query_tcc_auth_values(const PrivacyEnvironment& env,
                                                                const std::string& database,
                                                                const std::string& query) {
  auto run = qos::spawn_with_qos(env.sqlite3, {"-readonly", database, query});
  if (!ran_clean(run)) return std::unexpected(std::monostate{});
  AuthValues values;
  for (std::string_view line : output_lines(run->stdout)) {
    auto v = parse_auth_values(line);
    if (!v) return std::unexpected(std::monostate{});
    values.push_back(*v);
  }
  // No rows is a success with an empty list, which is not the same as the error for a database
  // that could not be read.
  return values;
}

std::vector<std::string> tcc_databases_in_lsof_output(std::string_view output) {
  static constexpr std::string_view kPrefix = "n/private/var/containers/Data/ProtectedSystem/";
  static constexpr std::string_view kSuffix =
      "/Data/Library/Application Support/com.apple.TCC/TCC.db";
  std::vector<std::string> found;
  for (std::string_view line : output_lines(output)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Fixing the length first means prefix and suffix cannot overlap and the 36 characters between
    // them exist. Those may be hex digits and hyphens in any arrangement.
    if (line.size() != kPrefix.size() + 36 + kSuffix.size()) continue;
    if (!line.starts_with(kPrefix) || !line.ends_with(kSuffix)) continue;
    bool uuid = true;
    for (char c : line.substr(kPrefix.size(), 36)) {
      uuid = uuid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == '-');
    }
    if (!uuid) continue;
    // Drops the leading "n", the field letter that lsof puts before a name.
    std::string path(line.substr(1));
    bool seen = false;
    for (const auto& f : found) seen = seen || f == path;  // the fixed form has no "." or "//"
    if (!seen) found.push_back(std::move(path));
  }
  return found;
}

std::vector<std::string> find_tcc_databases(const PrivacyEnvironment& env) {
  auto run = qos::spawn_with_qos(
      env.lsof, {"-n", "-P", "-a", "-u", std::to_string(::getuid()), "-c", "tccd", "-Fn"});
  if (!ran_clean(run)) return {};
  return tcc_databases_in_lsof_output(run->stdout);
}

std::string app_management_state(const PrivacyEnvironment& env, std::string_view bundle_id) {
  const std::string query = app_management_query(bundle_id);
  auto system = query_tcc_auth_values(env, env.system_path(kSystemTccDb), query);
  auto user = query_tcc_auth_values(env, scan::expand_home_path(kUserTccDb), query);
  if (!user) {
    std::vector<std::string> databases = env.cache->get();
    if (databases.empty()) {
      databases = find_tcc_databases(env);
      // An empty result is not kept, so the next query that needs it searches again.
      env.cache->offer(databases);
    }
    if (!databases.empty()) {
      AuthValues all;
      bool failed = false;
      for (const auto& db : databases) {
        auto v = query_tcc_auth_values(env, db, query);
        if (!v) {
          failed = true;
          break;
        }
        all.insert(all.end(), v->begin(), v->end());
      }
      // One unreadable database leaves `user` as an error, even if others were read.
      if (!failed) user = std::move(all);
    }
  }
  auto grants = [](const std::expected<AuthValues, std::monostate>& v) {
    if (!v) return false;
    for (int x : *v) {
      if (x == 2) return true;
    }
    return false;
  };
  // A value of 2 in either database is enough, even if the other failed. For "off" both must have
  // been read: system {0} with user {} is "off", while a failed system with user {0} is "unknown".
  if (grants(system) || grants(user)) return "on";
  if (!system || !user) return "unknown";
  return "off";
}

}  // namespace vortle::app
