/*
 * Turns one failed check into a line of JSON and delivers it twice, first to standard error and
 * then to the end of a log file. The formatted time goes into the record, the record is serialised
 * once, and both outputs carry that same text. No state is kept between calls, as the file is
 * opened and closed each time. If the file cannot be opened, the line on standard error is all
 * that remains.
 */
#include "verify_log/verify_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace vortle::verify_log {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // The cast truncates toward zero, so a time 0.25 s before the epoch arrives as 0 s and
  // -250000000 ns; borrowing a second makes it -1 s and 750000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[24];  // room for any long long: the compiler cannot see that nanos < 10^9
    // 120000000 ns prints as ".120", 120500000 as ".120500" and 1 as ".000000001".
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  return out + "+00:00";
}

nlohmann::json failure_record(std::chrono::system_clock::time_point t, std::string_view check,
                              std::string_view path_text, std::string_view app_version,
                              nlohmann::json details) {
  nlohmann::json r = nlohmann::json::object();  // a sorted map: keys leave in byte order
  r["time"] = rfc3339_utc(t);
  r["check"] = std::string(check);
  r["path"] = std::string(path_text);
  r["appVersion"] = std::string(app_version);
  r["os"] = "macos";
  r["arch"] = "x86_64";
  r["details"] = std::move(details);
  return r;
}

void append_verification_failure(const std::filesystem::path& log_dir, std::string_view app_version,
                                 std::string_view check, std::string_view path_text,
                                 nlohmann::json details) {
  // An empty folder silences both outputs, standard error included.
  if (log_dir.empty()) return;
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD instead of making dump
  // throw.
  const std::string text = failure_record(std::chrono::system_clock::now(), check, path_text,
                                          app_version, std::move(details))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // One stdio call holds the stream's lock for the whole line.
  const std::string err = "verification failure: " + text + "\n";
  std::fwrite(err.data(), 1, err.size(), stderr);

  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  const std::string file = (log_dir / kLogFileName).string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One append of the whole line, so that lines written at the same moment stay whole.
  const std::string line = text + "\n";
  ssize_t n;
  // EINTR means nothing was written yet, so trying again cannot duplicate the line.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace vortle::verify_log
