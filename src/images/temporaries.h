// The image branches' own temporary files carry the mark of a temporary (brimfold::kCloneMark),
// set through their own descriptor when they are made: the sweep of the ".vl-" names that killed
// runs left takes only marked files, so a user's photo that a failed fallback left under such a
// name, which never carries the mark, is never taken.
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <string>

#include "images/paths.h"

namespace vortle::images {

// Marks the file open at `fd`, which this process has just made, as one of our temporaries. A
// volume without attributes (ENOTSUP) or an inode without room for one (E2BIG) leaves it
// unmarked: nothing is lost, only a sweep passes it by.
std::expected<void, OsError> mark_temporary(int fd);
// Takes the mark off the file at `path` (a final link is not followed) before it becomes a
// user's file; a file without it, or on a volume without attributes, is fine.
std::expected<void, OsError> unmark_temporary(const std::string& path);

// One name of the folder open at `dir_fd`: removed when it is a regular file of the effective
// user, changed longer than `min_age` before `now`, held by no process and marked; each of these
// is checked again on the descriptor once it is locked. Answers whether it was removed.
bool remove_stale_temporary(int dir_fd, const std::string& name, const timespec& now,
                            std::chrono::seconds min_age);

}  // namespace vortle::images
