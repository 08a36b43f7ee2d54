// What a request's path resolves to: the caller's refusals and missing files are told apart from
// the system's own failures, which say what went wrong.
#include "main/daemon/request_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vortle::daemon {
namespace {

TEST(RequestFile, RefusalsMissingFilesAndTheSystemsOwnFailures) {
  char tmpl[] = "/var/tmp/vortle-request-file-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/f";
  std::ofstream(file) << "data";

  auto ok = resolve_request_file(file);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name(), "f");
  auto missing = resolve_request_file(dir + "/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Unresolved::NotAllowed);
  auto folder = resolve_request_file(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, Unresolved::NotRegular);

  // Out of descriptors: the daemon's own failure, with its error, never a refusal of the caller.
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    auto r = resolve_request_file(file);
    ::_exit(!r && r.error().kind == Unresolved::Failed && r.error().error == EMFILE ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vortle::daemon
