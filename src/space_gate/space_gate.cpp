/*
 * Decides which file starts next and keeps the books on disk space for those running.
 * admit_next_file answers with a file and raises the in-flight figures; record_file_result must
 * later get the same record back to lower them. An out-of-space result closes the gate, and from
 * then on admit_blocked measures free space and picks among the deferred files and one candidate
 * until the largest of them fits. Both functions change the shared SpaceGate without a lock, so
 * calls on one gate must not overlap.
 */
#include "space_gate/space_gate.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace vortle::space_gate {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string seconds_text(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// Charges the file's need before it runs. record_file_result takes off the same `needed`, so a
// task that altered its record would leave the in-flight bytes wrong.
Admission start(SpaceGate& gate, DeferredFile f) {
  gate.inFlightBytes = saturating_add(gate.inFlightBytes, f.needed);
  gate.inFlightCount = saturating_add(gate.inFlightCount, 1);
  return Admission{Admission::Kind::start, f, {}, {}};
}

// While a file is running its result may still put it back among the deferred, so the run is told
// to ask again. Only with nothing in flight is the answer final.
Admission idle(const SpaceGate& gate) {
  return Admission{
      gate.inFlightCount > 0 ? Admission::Kind::noneNow : Admission::Kind::nothingLeft, {}, {}, {}};
}

// Restarts the back-off at its first step. `active` and `snapshot` stay, so the gate itself
// remains closed.
void end_wait(SpaceGate& gate) {
  gate.retryCount = 0;
  gate.retryDeadline.reset();
  gate.waitStart.reset();
}

// The smaller of the first deferred record and the candidate, the candidate on a tie.
bool candidate_goes_first(const SpaceGate& gate) {
  if (!gate.candidate) return false;
  if (gate.deferred.empty()) return true;
  return gate.candidate->needed <= gate.deferred.begin()->needed;
}

// Needs a candidate or at least one deferred file; with neither, begin() would be dereferenced on
// an empty set.
DeferredFile take_first(SpaceGate& gate) {
  if (candidate_goes_first(gate)) {
    DeferredFile f = *gate.candidate;
    gate.candidate.reset();
    return f;
  }
  DeferredFile f = *gate.deferred.begin();
  gate.deferred.erase(gate.deferred.begin());
  return f;
}

// The blocked gate's decision; nothing when it opened and the open gate decides.
std::optional<Admission> admit_blocked(SpaceGate& gate, std::uint64_t& cursor,
                                       std::uint64_t file_count, GateFiles& files,
                                       bool& generation_failed) {
  const std::uint64_t m = gate.minDeferredNeeded;
  if (!gate.candidate) {
    // Looks for one new file smaller than the need that closed the gate and parks the others. With
    // m = 100 and needs 150, 120 and 40, the first two go to `deferred`, 40 becomes the candidate
    // and the cursor stops just past it.
    while (cursor < file_count) {
      const std::uint64_t index = cursor++;
      if (!files.generation_ok()) {
        generation_failed = true;
        break;
      }
      const DeferredFile f{files.measured_need(index), index};
      if (f.needed >= m) {
        gate.deferred.insert(f);
        continue;
      }
      gate.candidate = f;
      break;
    }
  }
  if (!gate.candidate && gate.deferred.empty()) return idle(gate);

  // take_first applies the same rule to the same state, so the failure branch below removes
  // exactly this file.
  const DeferredFile chosen = candidate_goes_first(gate) ? *gate.candidate : *gate.deferred.begin();
  const auto space = files.space(chosen.index);
  if (!space) {
    // Space that cannot be read cannot be waited for either: the file fails, the gate stays
    // as it was for the others.
    Admission a{Admission::Kind::unmeasured, take_first(gate), {}, space.error()};
    files.diagnostic("The free space at " + files.path(a.file.index) + " cannot be read (" +
                     a.reason + "): the file was left as it is and counts as failed\n");
    return a;
  }
  const std::uint64_t free = space->free;
  gate.snapshot = SpaceGate::Snapshot{chosen.needed, saturating_add(chosen.needed, gate.reserve),
                                      free, space->total};
  // Running files may not have written their output yet, so their needs are taken off the measured
  // free space.
  const std::uint64_t avail = saturating_sub(free, gate.inFlightBytes);

  // The gate opens only when the largest waiting file would fit. With m = 100, deferred needs of
  // 100 and 300 and a reserve of 50, that takes 350 available bytes.
  std::uint64_t top = m;
  if (gate.candidate) top = std::max(top, gate.candidate->needed);
  if (!gate.deferred.empty()) top = std::max(top, gate.deferred.rbegin()->needed);
  if (avail >= saturating_add(top, gate.reserve)) {
    gate.active = false;
    end_wait(gate);
    return std::nullopt;
  }
  // A closed gate runs one file at a time: nothing more starts until the running ones have
  // reported.
  if (gate.inFlightCount > 0) return Admission{Admission::Kind::noneNow, {}, {}, {}};

  const auto fits = [&](std::uint64_t need) {
    // A file that needs nothing fits even on a full volume, without the reserve.
    return need == 0 || avail >= saturating_add(need, gate.reserve);
  };
  if (gate.candidate && !gate.candidate->fitFailed && fits(gate.candidate->needed)) {
    DeferredFile f = *gate.candidate;
    gate.candidate.reset();
    f.fitted = f.whileBlocked = true;
    return start(gate, f);
  }
  // The set is ordered by need, so this is the smallest file still open to the fit test; if it
  // does not fit, no later one can.
  const auto first_fit = std::find_if(gate.deferred.begin(), gate.deferred.end(),
                                      [](const DeferredFile& d) { return !d.fitFailed; });
  if (first_fit != gate.deferred.end() && fits(first_fit->needed)) {
    DeferredFile f = *first_fit;
    gate.deferred.erase(first_fit);
    f.fitted = f.whileBlocked = true;
    return start(gate, f);
  }
  if (gate.retryDeadline && files.now() < *gate.retryDeadline)
    return Admission{Admission::Kind::noneNow, {}, {}, {}};
  // Nothing fits and the back-off has passed: the smallest waiting file goes through anyway.
  DeferredFile f = take_first(gate);
  // A forced file made no claim to fit, so another failure must not set fitFailed. whileBlocked
  // makes that failure lengthen the back-off.
  f.fitted = false;
  f.whileBlocked = true;
  return start(gate, f);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test is made by subtraction, because a + b would already have wrapped around.
  return a > kMax - b ? kMax : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }
std::uint64_t saturating_double(std::uint64_t a) { return saturating_add(a, a); }

Clock::duration backoff(std::uint64_t retry_count) {
  static constexpr std::array<std::chrono::seconds, 4> kTable{
      std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
      std::chrono::seconds(60)};
  // Counts 0, 1 and 2 give 5, 15 and 30 seconds; 3 and above give 60.
  return kTable[std::min<std::uint64_t>(retry_count, 3)];
}

void record_file_result(SpaceGate& gate, GateFiles& files, const GateMessage& m) {
  // The elapsed time is worked out first because end_wait clears waitStart before the closing
  // message is written.
  const Clock::time_point now = files.now();
  double elapsed = 0;
  if (gate.waitStart && now > *gate.waitStart)
    elapsed = std::chrono::duration<double>(now - *gate.waitStart).count();
  gate.inFlightBytes = saturating_sub(gate.inFlightBytes, m.file.needed);
  gate.inFlightCount = saturating_sub(gate.inFlightCount, 1);

  if (m.outOfSpace) {
    const std::string path = files.path(m.file.index);
    if (!gate.waitStart)
      files.diagnostic("Out of space at " + path + ": deferred, retrying\n");
    else
      files.diagnostic("Still out of space after " + seconds_text(elapsed) + " s at " + path +
                       "\n");
    const std::uint64_t need = files.measured_need(m.file.index);
    // While the gate is closed the threshold can only fall. When it closes anew the old value is
    // stale and is replaced.
    gate.minDeferredNeeded = gate.active ? std::min(gate.minDeferredNeeded, need) : need;
    gate.active = true;
    // Files started before the gate closed may fail one after another, and those do not count as
    // retries. Three such failures leave the count at 0 and a deadline 5 seconds after the last; a
    // forced file failing next raises it to 1, which gives 15 seconds.
    if (m.file.whileBlocked) gate.retryCount = saturating_add(gate.retryCount, 1);
    gate.retryDeadline = now + backoff(gate.retryCount);
    if (!gate.waitStart) gate.waitStart = now;
    DeferredFile d = m.file;
    // The record may carry an estimate, so the measured need replaces it before the insert, as the
    // set sorts by it.
    d.needed = need;
    // Once set, the mark stays. The file then starts only when forced through or when the gate
    // opens.
    d.fitFailed = d.fitFailed || d.fitted;
    d.fitted = false;
    d.whileBlocked = false;
    gate.deferred.insert(d);
    return;
  }
  // A file that needed no space proves nothing about the volume, so it does not end the wait.
  if (m.finishedCompressed && m.file.needed != 0) {
    const bool was_waiting = gate.waitStart.has_value();
    end_wait(gate);
    if (was_waiting)
      files.diagnostic("Space is back: a file finished " + seconds_text(elapsed) +
                       " s after running out\n");
  }
}

Admission admit_next_file(SpaceGate& gate, std::uint64_t& cursor, std::uint64_t file_count,
                          GateFiles& files) {
  bool generation_failed = false;
  std::optional<Admission> answer;
  if (gate.active) answer = admit_blocked(gate, cursor, file_count, files, generation_failed);
  if (!answer) {
    // An open gate serves the files held back first, then the candidate, then new ones from the
    // cursor.
    if (!gate.deferred.empty()) {
      DeferredFile f = *gate.deferred.begin();
      gate.deferred.erase(gate.deferred.begin());
      f.fitted = f.whileBlocked = false;
      answer = start(gate, f);
    } else if (gate.candidate) {
      DeferredFile f = *gate.candidate;
      gate.candidate.reset();
      f.fitted = f.whileBlocked = false;
      answer = start(gate, f);
    } else if (cursor < file_count && !generation_failed) {
      const std::uint64_t index = cursor++;
      // A new file is charged its estimate here; its need is measured only if it runs out of
      // space.
      if (files.generation_ok())
        answer = start(gate, DeferredFile{files.estimated_need(index), index});
      else
        answer = idle(gate);
    } else {
      answer = idle(gate);
    }
  }
  const Clock::time_point now = files.now();
  // The snapshot outlives the closed gate, so its figures are still passed on after opening, with
  // `waiting` false.
  answer->wait.waiting = gate.snapshot && gate.active && gate.waitStart && now >= *gate.waitStart &&
                         now - *gate.waitStart >= kWaitingAfter;
  if (gate.snapshot) {
    answer->wait.need = gate.snapshot->need;
    answer->wait.required = gate.snapshot->required;
    answer->wait.free = gate.snapshot->free;
    answer->wait.total = gate.snapshot->total;
  }
  return *answer;
}

std::uint64_t free_bytes_of(std::uint64_t blocks_available, std::uint64_t fragment_size) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(blocks_available, fragment_size, &product)) return kMax;
  return product;
}

std::expected<VolumeSpace, std::string> volume_space(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  // statvfs takes a C string, which ends at the first NUL byte, so such a path would measure a
  // different folder.
  if (slash == std::string_view::npos || path.find('\0') != std::string_view::npos)
    return std::unexpected("the path names no folder");
  // "/name" lives in "/".
  const std::string folder(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
  struct statvfs sv {};
  if (::statvfs(folder.c_str(), &sv) != 0) return std::unexpected(std::strerror(errno));
  // f_bavail counts the blocks open to unprivileged users, and both counts are in units of
  // f_frsize.
  return VolumeSpace{free_bytes_of(sv.f_bavail, sv.f_frsize),
                     free_bytes_of(sv.f_blocks, sv.f_frsize)};
}

}  // namespace vortle::space_gate
