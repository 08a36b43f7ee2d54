// Small file-system operations of the engine, each returning nothing, a value or the engine's I/O
// error: the platform calls with the engine's error type, the path helpers, random UUIDs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimfold/src/error.h"
#include "platform/file.h"
#include "platform/stat.h"

namespace vortle::brimfold {

// A path can be handed to the system only when it holds no NUL byte.
IoResult<const char*> c_path(const std::string& path);

IoResult<platform::Stat> lstat_path(const std::string& path);
IoResult<platform::Stat> stat_path(const std::string& path);
// The Linux status alone, for the looks that need only identity, links, owner or mode: no
// emulated state is read (its flags and logical size are not in it).
using SystemStat = struct ::stat;
IoResult<SystemStat> sys_lstat(const std::string& path);
// The system's status of the file open at `fd` (a whole file's descriptor).
IoResult<platform::Stat> fstat_fd(int fd);
// The same, with the Linux status it was made from in `system`.
IoResult<platform::Stat> fstat_fd(int fd, SystemStat& system);
IoResult<platform::File> open_path(const std::string& path, int oflag, mode_t mode = 0);

// renamex_np(a, b, RENAME_SWAP).
IoResult<void> swap_paths(const std::string& a, const std::string& b);
// rename(2): replaces b with a.
IoResult<void> rename_path(const std::string& a, const std::string& b);
// Flushes the folder that holds `path` to stable storage (F_FULLFSYNC of the folder), so that a
// rename into it that answered is on the disk. `folder_fd`, when not -1, is that folder's
// descriptor, used instead of opening it by name. A folder one may write to but not read cannot
// be opened to flush it: with `file_fd`, a descriptor of a file in it, its whole volume is
// flushed instead.
IoResult<void> flush_folder_of(const std::string& path, int folder_fd = -1, int file_fd = -1);
// unlink(2); the callers that remove clones ignore its result.
IoResult<void> unlink_path(const std::string& path);
// The flags of the path without UF_COMPRESSED; the others are kept.
IoResult<void> clear_compressed_flag(const std::string& path);
// removexattr(path, name, XATTR_NOFOLLOW).
IoResult<void> remove_xattr(const std::string& path, const char* name);
// Reads a whole attribute (compression attributes visible, links not followed).
IoResult<std::vector<std::uint8_t>> read_xattr(const std::string& path, const char* name);
// The same, and the two below, through the descriptor of a file held open (the whole file's).
IoResult<std::vector<std::uint8_t>> read_xattr_fd(int fd, const char* name);
// The attribute's length alone; the platform answers it without reading the value.
IoResult<std::uint64_t> xattr_length(const std::string& path, const char* name);
IoResult<std::uint64_t> xattr_length_fd(int fd, const char* name);
// One extended common attribute of getattrlist (ATTR_CMNEXT_*); nothing when absent or unknown
// to the file system.
IoResult<std::optional<std::uint64_t>> read_cmnext_attr(const std::string& path, std::uint32_t bit);
// The same for the file the handle `f` has open.
IoResult<std::optional<std::uint64_t>> read_cmnext_attr_fd(const platform::File& f,
                                                           std::uint32_t bit);
// Sets access and modification time of an open file (creation time untouched).
IoResult<void> set_file_times(platform::File& file, const timespec& atime, const timespec& mtime);

// The directory that holds `path`: the path without its last component, components split at
// "/" with empty and "." ones dropped. "" for a bare file name; nothing for "/" or "".
std::optional<std::string> parent_of(const std::string& path);
// `dir` joined with `name`.
std::string join_path(const std::string& dir, std::string_view name);

bool is_valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A random version-4 UUID, 36 lowercase characters. A failing random source ends the process.
std::string random_uuid();

// For tests only: asked before every RENAME_SWAP of swap_paths. Answering an errno makes the swap
// fail with it; 0 performs the real swap; a negative value means the hook swapped itself and the
// swap succeeded. Pass an empty function to clear.
void set_swap_hook_for_testing(std::function<int(const std::string& a, const std::string& b)> hook);

}  // namespace vortle::brimfold
