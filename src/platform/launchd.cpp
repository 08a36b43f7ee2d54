/*
 * Selects inherited descriptors by position: the name at index i of the list belongs to descriptor
 * 3 + i. activation_descriptors decides from strings alone, while launch_activate_socket feeds it
 * the process environment, marks the chosen descriptors and copies their numbers into a C array.
 * The environment is only read, so a later call for another name starts from the same values.
 */
#include "platform/launchd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vortle::platform {
namespace {

constexpr int kFirstPassedDescriptor = 3;

// A whole decimal number without sign or spaces.
template <class T>
bool parse_decimal(const char* text, T& out) {
  // An unset variable fails here too, which is how a missing LISTEN_PID ends as ESRCH.
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  // from_chars stops at the first character it cannot use, so "3x" parses as 3 and only p == end
  // rejects it. It accepts a minus for signed types, hence the sign test.
  return ec == std::errc() && p == end && text[0] != '-' && text[0] != '+';
}

}  // namespace

Result<std::vector<int>> activation_descriptors(const ActivationEnvironment& env, pid_t self,
                                                std::string_view name) {
  long long pid = 0;
  // Tested before the other variables, so values meant for another process give ESRCH even when
  // they are malformed.
  if (!parse_decimal(env.listen_pid, pid) || pid != static_cast<long long>(self))
    return fail(ESRCH);
  if (env.listen_fds == nullptr) return std::vector<int>{};
  unsigned count = 0;
  if (!parse_decimal(env.listen_fds, count) || count > 65536) return fail(EINVAL);
  if (count == 0) return std::vector<int>{};

  std::vector<std::string_view> names;
  if (env.listen_fdnames != nullptr) {
    std::string_view all(env.listen_fdnames);
    for (;;) {
      const auto colon = all.find(':');
      // Empty names are kept because they hold a position: "a::b" gives "a", "" and "b". For the
      // last name colon is npos, and substr takes the rest.
      names.push_back(all.substr(0, colon));
      if (colon == std::string_view::npos) break;
      all.remove_prefix(colon + 1);
    }
    if (names.size() != count) return fail(EINVAL);
  } else {
    names.assign(count, "unknown");
  }

  std::vector<int> out;
  // Names may repeat: "web:ctl:web" asked for "web" gives descriptors 3 and 5.
  for (unsigned i = 0; i < count; ++i)
    if (names[i] == name) out.push_back(kFirstPassedDescriptor + static_cast<int>(i));
  if (out.empty()) return fail(ENOENT);
  return out;
}

int launch_activate_socket(const char* name, int** fds, std::size_t* cnt) {
  if (name == nullptr || fds == nullptr || cnt == nullptr) return EINVAL;
  *fds = nullptr;
  *cnt = 0;
  const ActivationEnvironment env{std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                  std::getenv("LISTEN_FDNAMES")};
  auto found = activation_descriptors(env, ::getpid(), name);
  if (!found) return found.error();
  if (found->empty()) return 0;
  for (int fd : *found) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return EBADF;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return errno;
  }
  // Allocated after the last descriptor check, so no error return has memory to release and the
  // outputs stay null and 0 on failure.
  auto* array = static_cast<int*>(std::malloc(found->size() * sizeof(int)));
  if (array == nullptr) return ENOMEM;
  std::memcpy(array, found->data(), found->size() * sizeof(int));
  *fds = array;
  *cnt = found->size();
  return 0;
}

}  // namespace vortle::platform
