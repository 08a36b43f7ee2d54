/*
 * Checks the failure log from its parts up to the file: the UTC time text, the JSON record built
 * around it, and the lines appended to disk. The file case writes one record into a folder that
 * does not exist yet, then lets several threads append to the same file and parses every line
 * again. Folders that cannot be created must not disturb the caller.
 */
#include "verify_log/verify_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vortle::verify_log;
using std::chrono::system_clock;

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Rfc3339, FractionOnlyWhenNeededWithTheFewestExactDigits) {
  const auto base = system_clock::time_point(std::chrono::seconds(1709644029));  // 2024-03-05
  const struct {
    std::chrono::nanoseconds extra;
    const char* text;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2024-03-05T13:07:09+00:00"},
      {std::chrono::milliseconds(250), "2024-03-05T13:07:09.250+00:00"},
      {std::chrono::microseconds(250001), "2024-03-05T13:07:09.250001+00:00"},
      {std::chrono::nanoseconds(250000001), "2024-03-05T13:07:09.250000001+00:00"},
  };
  // The fraction takes 0, 3, 6 or 9 digits: 250001 microseconds does not fit in three, so six are
  // written. The cast is there because the clock's tick may be coarser than a nanosecond, and such
  // a conversion is not implicit.
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(base + std::chrono::duration_cast<system_clock::duration>(c.extra)),
              c.text);
}

TEST(VerificationLog, RecordKeysInByteOrder) {
  const auto t = system_clock::time_point(std::chrono::seconds(1709644029));
  // The details are passed in another order than the one expected back, so the sorting is tested
  // at both levels. The non-ASCII character in the path must come out as its raw UTF-8 bytes, not
  // as an escape.
  const auto r = failure_record(t, "paranoid", "/u/\xEF\xBF\xBD.bin", "1.0.3",
                                {{"logicalSize", 7}, {"level", 200}, {"algo", "Zlib(9)"}});
  EXPECT_EQ(r.dump(),
            "{\"appVersion\":\"1.0.3\",\"arch\":\"x86_64\",\"check\":\"paranoid\",\"details\":"
            "{\"algo\":\"Zlib(9)\",\"level\":200,\"logicalSize\":7},\"os\":\"macos\",\"path\":"
            "\"/u/\xEF\xBF\xBD.bin\",\"time\":\"2024-03-05T13:07:09+00:00\"}");
}

TEST(VerificationLog, CreatesTheFolderAndKeepsConcurrentLinesWhole) {
  // The process id keeps test processes that run at the same time apart, and the removal clears
  // what an earlier process with that id may have left.
  const fs::path dir = fs::temp_directory_path() / ("vl-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path logs = dir / "a" / "logs";
  append_verification_failure(logs, "1.0.3", "jxl", "/p/photo",
                              {{"effort", 7}, {"sourceExtension", ""}});
  auto lines = read_lines(logs / kLogFileName);
  ASSERT_EQ(lines.size(), 1u);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["details"], (nlohmann::json{{"effort", 7}, {"sourceExtension", ""}}));

  std::vector<std::thread> writers;
  // Each thread writes 20 records with a path of over 500 characters, long enough for mixed writes
  // to show. The index is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        append_verification_failure(logs, "1.0.3", "paranoid", "/p/" + std::string(500, 'a' + i),
                                    {{"algo", "Lzfse"}, {"level", 9}, {"logicalSize", k}});
    });
  for (auto& w : writers) w.join();
  lines = read_lines(logs / kLogFileName);
  // 8 threads times 20 records, plus the first record, make 161. Lines run together or split would
  // change the count or fail to parse.
  ASSERT_EQ(lines.size(), 161u);
  // With exceptions turned off, a bad line gives a discarded value and the remaining lines are
  // still checked.
  for (const auto& l : lines) EXPECT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded());
  fs::remove_all(dir);
}

TEST(VerificationLog, UnwritableFolderIsSilent) {
  // Nothing is asserted here: the case passes when both calls return without throwing.
  append_verification_failure("/proc/no-such-place/logs", "1.0.3", "jxl", "/p",
                              nlohmann::json::object());
  append_verification_failure("", "1.0.3", "jxl", "/p", nlohmann::json::object());
}

}  // namespace
