#include "scan/scan_list.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <iterator>
#include <numeric>

#include "scan/path_util.h"

namespace vortle::scan {

std::uint64_t ScanList::total_bytes() const {
  std::uint64_t sum = 0;
  for (const ScanEntry& e : entries) sum += e.size;
  return sum;
}

void merge_worker_lists(ScanList& target, ScanList&& source) {
  if (target.dirs.empty() && target.names.empty() && target.entries.empty()) {
    target = std::move(source);
    source = ScanList{};
    return;
  }
  const auto dir_shift = static_cast<std::uint32_t>(target.dirs.size());
  const std::uint64_t name_shift = target.names.size();
  std::move(source.dirs.begin(), source.dirs.end(), std::back_inserter(target.dirs));
  target.names.append(source.names);
  // No exact reserve here: lists grow by many small merges, and geometric growth keeps that linear.
  for (ScanEntry e : source.entries) {
    e.name_start += name_shift;
    e.dir += dir_shift;
    target.entries.push_back(e);
  }
  source = ScanList{};
}

bool scan_entry_less(const ScanList& list, const ScanEntry& a, const ScanEntry& b) {
  // char_traits<char> compares as unsigned char, which is the byte order wanted here.
  const int by_dir = std::string_view(list.dirs[a.dir]).compare(list.dirs[b.dir]);
  if (by_dir != 0) return by_dir < 0;
  return list.name_of(a) < list.name_of(b);
}

void sort_scan_entries(ScanList& list) {
  // The folders are ranked once, so that entries compare two numbers before their names: a
  // folder's files all share its path, and comparing those long equal paths over and over took
  // nearly half of the sort's time. Equal paths share a rank, so the order is scan_entry_less's.
  std::vector<std::uint32_t> by_path(list.dirs.size());
  std::iota(by_path.begin(), by_path.end(), 0u);
  std::sort(by_path.begin(), by_path.end(),
            [&](std::uint32_t a, std::uint32_t b) { return list.dirs[a] < list.dirs[b]; });
  std::vector<std::uint32_t> rank(list.dirs.size());
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < by_path.size(); ++i) {
    if (i != 0 && list.dirs[by_path[i]] != list.dirs[by_path[i - 1]]) ++r;
    rank[by_path[i]] = r;
  }
  tbb::parallel_sort(list.entries.begin(), list.entries.end(),
                     [&](const ScanEntry& a, const ScanEntry& b) {
                       if (rank[a.dir] != rank[b.dir]) return rank[a.dir] < rank[b.dir];
                       return list.name_of(a) < list.name_of(b);
                     });
}

std::string scan_entry_path(const ScanList& list, std::size_t index) {
  return path_join(list.dir_of(index), list.name_of(index));
}

}  // namespace vortle::scan
