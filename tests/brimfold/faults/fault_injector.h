// A fault injector built into this test executable: its definitions of the C library's file calls
// come first for every caller in the process (the engine's code, the C++ library, libacl), and
// pass each call on to the C library. Armed, it counts the calls of each kind and makes the n-th
// call of one kind fail with an error number without running it, or ends the process at the n-th
// call that changes the file system as a kill would.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace faults {

enum class Action {
  Count,         // only count
  Fail,          // the nth call of one kind fails with `error`
  KillAtChange,  // the process is killed at the nth call that changes the file system
};

struct Plan {
  Action action = Action::Count;
  std::size_t call = 0;  // Fail: index into call_names()
  unsigned nth = 0;      // 1-based
  int error = 0;         // Fail
};

// Every kind of call the injector stands in front of, by its C library name (a system call made
// through syscall() is named after the call).
const std::vector<std::string>& call_names();

// Starts counting from zero under `plan`; disarm() stops.
void arm(const Plan& plan);
void disarm();
// The calls of each kind since arm(), in call_names() order.
std::vector<unsigned> counts();
// The calls since arm() that change the file system (those that write, create, remove, rename,
// set an attribute, an owner, a mode or times; the opens that create or truncate), in order:
// each as its kind and its number among the calls of that kind. A kill before any other call
// leaves the file system as a kill before the next of these does.
struct Change {
  std::size_t call = 0;
  unsigned nth = 0;
};
std::vector<Change> changes();
// Whether the planned call was reached.
bool fired();
// Whether a name was removed (unlink, unlinkat) after the planned call failed.
bool removed_after_fired();

}  // namespace faults
