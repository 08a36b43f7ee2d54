// The running total of the space the application gave back, in MB of 2^20 bytes, kept in
// "savings.json" in the data folder: {"globalSavingsMB": number}.
#pragma once

#include <filesystem>
#include <mutex>

#include "lib/shell/shell.h"

namespace vortle::app {

inline constexpr const char* kSavingsFileName = "savings.json";

// Serializes every read-and-rewrite of the file against the locked readers.
std::mutex& savings_lock();

// The stored total in `folder`; 0 when the file is missing, unreadable, not UTF-8, not one JSON
// object, or its key is absent or not a number. Takes no lock. (A rewrite does not take an
// unreadable file for 0: see add_savings_in.)
double read_savings(const std::filesystem::path& folder);
double read_savings_locked(const std::filesystem::path& folder);

// Adds `delta_mb` to the total in `folder`. The new content goes to a temporary file beside the
// old one, which is then renamed over it, so a failed write (a full disk) leaves the old total.
// Deltas that arrive during a rewrite are stored together by the next one; each call returns
// once its delta is in the file, or its rewrite failed. A delta whose rewrite failed is not
// dropped: it waits in memory and goes into the folder's next rewrite, so that a full disk
// costs the total nothing once a later write succeeds. A file that is there but cannot be read
// (a read error, no right to read it) fails the rewrite the same way, instead of being replaced
// by the deltas alone; a file that reads but holds no total is replaced.
void add_savings_in(const std::filesystem::path& folder, double delta_mb);

// Takes `delta_mb` into the folder's pending deltas and returns at once, without touching the
// disk; the next store_pending_savings_in or add_savings_in for the folder writes it. A
// processing run queues one delta per file and stores them from its ticker and at its end, so
// that its files never wait for the file system.
void queue_savings_in(const std::filesystem::path& folder, double delta_mb);

// Writes every delta queued for `folder` so far in one rewrite (nothing when none is pending)
// and returns once they are in the file, or the rewrite failed (then they stay pending).
void store_pending_savings_in(const std::filesystem::path& folder);

// The same in the application's data folder; an unknown data folder drops the delta / reads 0.
void add_savings(const AppHandle& app, double delta_mb);
void queue_savings(const AppHandle& app, double delta_mb);
void store_pending_savings(const AppHandle& app);
double read_global_savings(const AppHandle& app);

}  // namespace vortle::app
