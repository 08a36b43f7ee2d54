#include "scan/scan_list.h"

#include <algorithm>
#include <iterator>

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
  std::sort(list.entries.begin(), list.entries.end(),
            [&](const ScanEntry& a, const ScanEntry& b) { return scan_entry_less(list, a, b); });
}

std::string scan_entry_path(const ScanList& list, std::size_t index) {
  return path_join(list.dir_of(index), list.name_of(index));
}

}  // namespace vortle::scan
