/*
 * Judges whether anyone but root could alter a file, by resolving its path and then checking owner
 * and mode of each object from / down to the file. judge_root_only stops at the first object that
 * fails and names it, keeping that verdict apart from errors, and only_root_can_change folds both
 * into a plain no.
 */
#include "platform/root_only_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/unique_fd.h"

namespace vortle::platform {
namespace {

// 022 is the write bit of group and of others: 0644 passes, 0664 does not.
bool root_only_file(const struct ::stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// Mode 01777 passes through the sticky bit although others may write.
bool root_only_folder(const struct ::stat& st) {
  return st.st_uid == 0 && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

std::expected<RootOnlyJudgement, int> judge_root_only(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(EINVAL);
  // Given a null buffer, realpath allocates the answer with malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(errno);
  RootOnlyJudgement judgement{resolved.get(), std::nullopt};
  const std::string& real = judgement.real_path;

  // Walked again from / one name at a time with no link followed, each step judged on what was
  // opened: a name swapped after realpath answered cannot lead the judgement elsewhere.
  UniqueFd at{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (at.fd < 0) return std::unexpected(errno);
  struct ::stat st {};
  if (::fstat(at.fd, &st) != 0) return std::unexpected(errno);
  if (!root_only_folder(st)) {
    judgement.changeable_by_others = real.substr(0, 1);
    return judgement;
  }
  if (real == "/") return std::unexpected(EINVAL);
  // For "/usr/bin/x" the names are usr (1 to 4), bin (5 to 8) and x (9 to 10); 10 is the length,
  // so x is the last.
  for (std::size_t begin = 1; begin <= real.size();) {
    std::size_t end = real.find('/', begin);
    if (end == std::string::npos) end = real.size();
    const bool last = end == real.size();
    const std::string name = real.substr(begin, end - begin);
    UniqueFd next{::openat(at.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) return std::unexpected(errno);
    if (::fstat(next.fd, &st) != 0) return std::unexpected(errno);
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link that appeared since
    // realpath is caught here.
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
      return std::unexpected(last ? EINVAL : ENOTDIR);
    if (last ? !root_only_file(st) : !root_only_folder(st)) {
      judgement.changeable_by_others = real.substr(0, end);
      return judgement;
    }
    // `at` takes over the descriptor and `next` gives it up, so the folder stays open for the next
    // openat.
    at.reset(next.fd);
    next.fd = -1;
    begin = end + 1;
  }
  return judgement;
}

bool only_root_can_change(const std::string& path) {
  const auto judgement = judge_root_only(path);
  return judgement && !judgement->changeable_by_others;
}

}  // namespace vortle::platform
