// Inside the platform layer only: where the emulated macOS state of a file lives among its Linux
// attributes. Code above the platform layer uses stat.h, xattr.h, flags.h and file.h instead.
//
// Layout written: one attribute, user.vortle, little-endian:
//   byte 0 layout version (1), bytes 1-3 zero, u32 st_flags, u64 fork offset F (all ones: no
//   fork), u64 data-fork length D, then, when it is at most 32 bytes, the whole value of
//   com.apple.decmpfs (a longer one, an inline form, stays in user.com.apple.decmpfs).
// One small attribute fits in the inode's own attribute room on ext4, so the state costs no
// attribute block. A file whose state is all zero (no flags, fork or header) has no user.vortle.
//
// Layout read as well (written by earlier versions): user.vortle.flags (u32 flags),
// user.vortle.rsrc (F, or F and D; one word means D = F), user.com.apple.decmpfs. The first write
// of such a file's state rewrites it in the layout above and removes the old attributes.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vortle::platform::detail {

inline constexpr const char* kUserPrefix = "user.";
inline constexpr const char* kStateAttr = "user.vortle";
inline constexpr const char* kLegacyFlagsAttr = "user.vortle.flags";
inline constexpr const char* kLegacyRsrcAttr = "user.vortle.rsrc";
inline constexpr const char* kDecmpfsAttr = "user.com.apple.decmpfs";
inline constexpr std::uint8_t kStateVersion = 1;
inline constexpr std::size_t kStateFixedSize = 24;
inline constexpr std::size_t kMaxInsideHeader = 32;

// Whether a name of the system (without "user.") belongs to the emulation and is hidden.
bool is_emulation_name(std::string_view name);

// Where an attribute call goes: an open descriptor, a path (following a final link or not), or a
// name in the folder open at `dir` (never following; reads and listings only; ENOSYS on kernels
// before 6.13).
struct Target {
  int fd = -1;
  const char* path = nullptr;
  bool follow = false;
  int dir = -1;

  static Target of_fd(int fd) { return {fd, nullptr, false, -1}; }
  static Target of_path(const char* p, bool follow) { return {-1, p, follow, -1}; }
  static Target in_dir(int dir, const char* name) { return {-1, name, false, dir}; }
};

// Raw Linux attribute calls on a target; -1 with errno like the Linux calls.
long raw_get(const Target& t, const char* name, void* value, std::size_t size);
int raw_set(const Target& t, const char* name, const void* value, std::size_t size, int flags);
int raw_remove(const Target& t, const char* name);
long raw_list(const Target& t, char* buf, std::size_t size);
// The whole value of a raw attribute (retries when it changes size meanwhile).
Result<std::vector<std::uint8_t>> raw_get_all(const Target& t, const char* name);
// Every raw attribute name of the target (one call where they fit a small buffer).
Result<std::vector<std::string>> raw_names(const Target& t);
// The error for ENOSPC from setting an attribute: E2BIG (the inode's attribute room is used up)
// unless the volume itself has no free block left.
int attribute_room_error(const Target& t);

struct ForkPlace {
  std::uint64_t offset = 0;    // F
  std::uint64_t data_len = 0;  // D
};

// The emulated state of one file.
struct State {
  std::uint32_t flags = 0;
  std::optional<ForkPlace> fork;
  // The decmpfs value when it is held in the state attribute (at most 32 bytes).
  std::optional<std::vector<std::uint8_t>> header;
  bool legacy = false;   // read from the old attributes: the next write converts
  bool present = false;  // user.vortle exists
  // Read (or written) during the call now running, so a change may trust it without reading it
  // again; never left set in a state kept between calls.
  bool fresh = false;

  bool empty() const { return flags == 0 && !fork && !header; }
};

// Both layouts; a damaged state attribute is EIO. A state that cannot be read is the error that
// stopped it, never "no state": only an attribute that is not there is. Where the caller may not
// read the file's attributes (EACCES), the names still tell whether there is a state at all.
// The state attribute is read first: a file with a state costs one call, one without two (the
// names rule out the older layout).
Result<State> read_state(const Target& t);
// The same answers, the call that goes first chosen by a guess: for a file guessed without a
// state the names are listed first, which answers a file without attributes in one call (and
// costs a file with a state two).
enum class StateGuess { Present, Absent };
Result<State> read_state(const Target& t, StateGuess guess);
// The same, handing back in `listed` the raw names when the read listed them (left empty when it
// did not need to).
Result<State> read_state(const Target& t, StateGuess guess,
                         std::optional<std::vector<std::string>>& listed);
// The guess from the file's status (see the definition).
StateGuess guess_state(const struct ::stat& st);
// Both layouts, for the walker of a large tree: one listing of the names, then a read only where
// there is a state (most files have none). The same answers as read_state.
Result<State> read_state_listed(const Target& t);
// Both layouts, from the raw names already listed: a read only where there is a state. The same
// answers as read_state.
Result<State> read_state_of_names(const Target& t, const std::vector<std::string>& names);
// Writes `s` in the current layout (removing user.vortle when it is empty) and drops the old
// layout's attributes, and a separate decmpfs attribute whose value now lives inside.
Status write_state(const Target& t, const State& s);

// st_flags; 0 when there is no state; the error when it cannot be read.
Result<std::uint32_t> read_flags(const Target& t);
Status write_flags(const Target& t, std::uint32_t flags);

Result<std::optional<ForkPlace>> read_fork_place(const Target& t);
Status write_fork_place(int fd, ForkPlace p);
Status remove_fork_place(int fd);

// Writes `s` (as write_state) and makes it what is now on disk.
Status write_state_kept(const Target& t, State& s);
// The same changes for a caller that keeps the state (a handle's, read once at open): unless it
// is fresh, the state is read afresh and only the part named changes, so that attributes set
// meanwhile through the descriptor or another handle are not overwritten by the kept copy; `s` is
// then what is on disk.
Status write_flags(const Target& t, State& s, std::uint32_t flags);
Status write_fork_place(int fd, State& s, ForkPlace p);
Status remove_fork_place(int fd, State& s);

// The com.apple.decmpfs value, wherever it is kept; ENODATA when there is none.
Result<std::vector<std::uint8_t>> read_decmpfs(const Target& t);
Result<std::vector<std::uint8_t>> read_decmpfs(const Target& t, const State& s);
// Its length without reading a separate value.
Result<std::size_t> decmpfs_length(const Target& t);
Result<std::size_t> decmpfs_length(const Target& t, const State& s);
// Sets it; `linux_flags` are Linux's XATTR_CREATE (1) and XATTR_REPLACE (2).
Status write_decmpfs(const Target& t, std::span<const std::uint8_t> value, int linux_flags);
Status remove_decmpfs(const Target& t);  // ENODATA when there is none

// The logical size from the decmpfs header; nothing when there is no header or it is not one;
// the error when it cannot be read.
Result<std::optional<std::uint64_t>> decmpfs_size(const Target& t, const State& s);

}  // namespace vortle::platform::detail
