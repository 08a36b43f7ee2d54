// The list of files a walk accepted, in a compact form: one table of folder paths, one byte
// arena for all file names and one small fixed-size record per file. A walk can list millions of
// files, so an entry holds no string of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vortle::scan {

// What a walk filter is shown of one regular file (from its lstat data).
struct FileStat {
  std::uint64_t size = 0;       // st_size
  std::uint64_t allocated = 0;  // st_blocks * 512
  std::uint64_t nlink = 0;
  std::uint32_t flags = 0;  // st_flags
};

struct ScanEntry {
  std::uint64_t name_start = 0;  // offset of the name in `names`
  std::uint64_t size = 0;        // logical size when the file was visited
  std::uint32_t dir = 0;         // index in `dirs`
  std::uint32_t name_len = 0;
};

// Paths and names are raw bytes. `dirs` holds folders in user-visible form; a folder has one slot
// per directory job that listed a file from it. Inside a walk the entries are unordered; the list
// that walk_paths returns is sorted (sort_scan_entries).
struct ScanList {
  std::vector<std::string> dirs;
  std::string names;
  std::vector<ScanEntry> entries;

  std::string_view name_of(const ScanEntry& e) const {
    return std::string_view(names).substr(e.name_start, e.name_len);
  }
  std::string_view name_of(std::size_t index) const { return name_of(entries[index]); }
  std::string_view dir_of(std::size_t index) const { return dirs[entries[index].dir]; }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  // The sum of the listed logical sizes.
  std::uint64_t total_bytes() const;
};

// Moves every folder, name and entry of `source` into `target`; `source` is left empty.
void merge_worker_lists(ScanList& target, ScanList&& source);

// Folder path bytes first, then name bytes; unsigned byte order, a shorter string first when one
// is a prefix of the other. Whole strings, not components: /a/b-c orders between /a/b and /a/b/c.
bool scan_entry_less(const ScanList& list, const ScanEntry& a, const ScanEntry& b);

// Sorts the entries in place (not stable), in parallel on the calling thread's task arena; `dirs`
// and `names` stay as they are.
void sort_scan_entries(ScanList& list);

// The full path of the entry at `index` (which must be valid): its folder joined with its name.
std::string scan_entry_path(const ScanList& list, std::size_t index);

}  // namespace vortle::scan
