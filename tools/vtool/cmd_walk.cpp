// vtool walk PATH... [--min-size N]: walks the paths as a scan does and prints the result as JSON:
// every root with its status and counters, the elapsed time and the sorted list of files of at
// least N bytes (all files without --min-size). Exits 1 when the walk could not read something
// (the totals' privacyBlocked, permissionDenied or otherErrors); an entry that vanished is none.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "scan/path_util.h"
#include "scan/roots.h"
#include "scan/walk_json.h"

namespace {

namespace sc = vortle::scan;
using nlohmann::ordered_json;

int run(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  std::uint64_t min_size = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--min-size") {
      char* end = nullptr;
      if (i + 1 >= args.size() || (min_size = std::strtoull(args[i + 1].c_str(), &end, 10), *end)) {
        std::fprintf(stderr, "vtool walk: --min-size needs a byte count\n");
        return 2;
      }
      ++i;
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: vtool walk PATH... [--min-size N]\n");
    return 2;
  }

  std::atomic<bool> cancel{false};
  sc::WalkProgress progress;
  const sc::WalkFilter filter = [min_size](const sc::FileStat& f) { return f.size >= min_size; };
  const sc::WalkResult result = sc::walk_paths(paths, filter, cancel, progress);

  ordered_json out = ordered_json::object();
  out["partial"] = result.partial;
  ordered_json totals = ordered_json::object();
  const sc::ScanCounters sum = sc::sum_root_counters(result.roots);
  sc::write_counters(totals, sum);
  out["totals"] = std::move(totals);
  ordered_json roots = ordered_json::array();
  for (const sc::RootResult& r : result.roots) roots.push_back(sc::root_result_json(r));
  out["roots"] = std::move(roots);
  out["listFiles"] = result.list.size();
  out["listBytes"] = result.list.total_bytes();
  out["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count();
  ordered_json files = ordered_json::array();
  for (std::size_t i = 0; i < result.list.size(); ++i) {
    files.push_back({{"path", sc::lossy_utf8(sc::scan_entry_path(result.list, i))},
                     {"size", result.list.entries[i].size}});
  }
  out["files"] = std::move(files);
  std::cout << out.dump(2) << "\n";
  return sum.error_count() == 0 ? 0 : 1;
}

vtool::Register r("walk", {"walk PATH... [--min-size N]", run});

}  // namespace
