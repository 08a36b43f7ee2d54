// The "progress-update" payloads of a run.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lib/runs/process_run.h"
#include "lib/runs/savings_store.h"

namespace vortle::app {

namespace {

using Sorted = nlohmann::json;  // a sorted map: keys leave in byte order

// JSON has no NaN or infinity, so such a number is sent as null.
Sorted mb(double v) { return std::isfinite(v) ? Sorted(v) : Sorted(nullptr); }

// The shell's JSON keeps insertion order; a sorted map's items come in key order.
Json to_shell_json(const Sorted& j) {
  // Copies the tree value by value. Objects arrive here already sorted, so inserting in that order
  // is what fixes the key order of the payload.
  switch (j.type()) {
    case Sorted::value_t::object: {
      Json o = Json::object();
      for (const auto& [k, v] : j.items()) o[k] = to_shell_json(v);
      return o;
    }
    case Sorted::value_t::array: {
      Json a = Json::array();
      for (const auto& v : j) a.push_back(to_shell_json(v));
      return a;
    }
    case Sorted::value_t::boolean:
      return j.get<bool>();
    case Sorted::value_t::number_integer:
      return j.get<std::int64_t>();
    case Sorted::value_t::number_unsigned:
      return j.get<std::uint64_t>();
    case Sorted::value_t::number_float:
      return j.get<double>();
    case Sorted::value_t::string:
      return j.get<std::string>();
    default:
      return nullptr;
  }
}

}  // namespace

// The payload for the time before any file is counted. The order of the assignments doesn't
// matter, since the keys are sorted.
Json scanning_payload() {
  Sorted p = Sorted::object();
  p["phase"] = "scanning";
  p["totalMB"] = 0.0;
  p["processedMB"] = 0.0;
  p["savingsMB"] = 0.0;
  p["percentage"] = 0;
  p["compressedCount"] = 0;
  p["skippedCount"] = 0;
  p["skippedMB"] = 0.0;
  p["failedCount"] = 0;
  p["alreadyCompressedCount"] = 0;
  p["totalFiles"] = 0;
  p["skippedSystemFiles"] = false;
  return to_shell_json(p);
}

Json sudo_failed_payload() { return Json{{"sudoFailed", true}}; }

// Takes a snapshot of the run, emits it as a progress event and returns the same JSON. Calling it
// therefore has an effect even if the result is ignored.
Json build_progress_payload(const ProgressState& s, const std::string& phase_in,
                            std::optional<std::uint64_t> bytes_done_override) {
  space_gate::SpaceWait wait;
  {
    std::lock_guard lock(s.ctx->wait_mutex);
    // Copied under the lock, so that the phase, the byte figures and the text below all describe
    // the same wait.
    wait = s.ctx->wait;
  }
  // Only the "processing" phase is replaced during a wait; any other phase is sent as it was
  // given.
  const std::string phase = wait.waiting && phase_in == "processing" ? "waitingForSpace" : phase_in;
  const RunCounters& c = *s.counters;
  const double processed = c.processedMB.get();
  const double savings = c.savingsMB.get();
  // A run with nothing to do reports 100, which also avoids a division by zero. Otherwise the
  // share is cut to a whole number: 2 of 3 MB gives 66.
  std::uint64_t percentage = 100;
  if (c.totalMB != 0) {
    double q = processed / c.totalMB * 100.0;
    // NaN and out-of-range values are dealt with before the cast, because converting them to an
    // integer is undefined.
    if (std::isnan(q) || q > 100) q = 100;
    if (q < 0) q = 0;
    percentage = static_cast<std::uint64_t>(q);
  }
  const double global = read_global_savings(s.shell.app());
  // Without an override this adds two separate counts: files booked by their whole size, and bytes
  // the in-process compressor reports while it works.
  std::uint64_t done = bytes_done_override
                           ? *bytes_done_override
                           : s.ctx->bytes_passed.load() + s.ctx->progress->bytes_done.load();
  // Files can change size after they were listed, so the sum is kept from passing the total.
  done = std::min(done, s.bytesTotal);

  Sorted p = Sorted::object();
  p["phase"] = phase;
  p["totalMB"] = mb(c.totalMB);
  p["processedMB"] = mb(processed);
  p["savingsMB"] = mb(savings);
  p["percentage"] = percentage;
  p["compressedCount"] = c.compressedCount.get();
  p["skippedCount"] = c.skippedCount.get();
  p["skippedMB"] = mb(c.skippedMB.get());
  Sorted reasons = Sorted::object();
  for (const auto& [why, n] : c.skippedReasons.get()) reasons[why] = n;
  p["skippedReasons"] = std::move(reasons);
  p["failedCount"] = c.failedCount.get();
  p["alreadyCompressedCount"] = c.alreadyCompressedCount.get();
  p["totalFiles"] = c.totalFiles;
  p["globalSavingsMB"] = mb(global);
  p["sudoFailed"] = s.sudoFailed;
  p["skippedSystemFiles"] = s.skippedSystemFiles;
  p["privacyBlockedCount"] = s.privacyBlockedCount;
  p["bytesDone"] = done;
  p["bytesTotal"] = s.bytesTotal;
  // The space fields are present in each payload and null when the run isn't waiting, so a reader
  // sees an old wait end.
  p["spaceNeededBytes"] = wait.waiting ? Sorted(wait.required) : Sorted(nullptr);
  p["spaceFreeBytes"] = wait.waiting ? Sorted(wait.free) : Sorted(nullptr);
  // The volume's size may be unknown even during a wait, so it has a test of its own.
  p["spaceTotalBytes"] = wait.waiting && wait.total ? Sorted(*wait.total) : Sorted(nullptr);
  p["spaceFileNeedBytes"] = wait.waiting ? Sorted(wait.need) : Sorted(nullptr);
  p["spaceWaitText"] = wait.waiting ? Sorted(space_wait_text(wait)) : Sorted(nullptr);
  if (!s.readErrors.empty()) p["readErrors"] = s.readErrors;
  // Whose files the helper may change for this account: other accounts' only for an
  // administrator, so the page words its advice for the account it runs for.
  p["administrator"] = s.ctx->administrator;
  // The first failures by name, so that the page can say what failed and why.
  if (const std::vector<FailedItem> failures = c.failures.get(); !failures.empty()) {
    Sorted list = Sorted::array();
    for (const FailedItem& f : failures) list.push_back({{"path", f.path}, {"reason", f.reason}});
    p["failures"] = std::move(list);
  }
  Json out = to_shell_json(p);
  emit_progress(s.shell, out);
  return out;
}

void emit_progress(Shell& shell, const Json& payload) {
  try {
    shell.emit(kProgressEvent, payload);
  } catch (...) {
    // A failed emission is ignored; the run goes on.
  }
}

// Units are powers of 1000 here, unlike the counters' megabytes: 1500000 bytes read "1.5 MB". The
// unit is chosen before rounding, so 999999 reads "1000 KB".
std::string bytes_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  char buf[32];
  if (b >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  } else if (b >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  } else if (b >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.0f KB", b / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return buf;
}

// Three cases, by what the volume can hold. On a disk of 500 GB, a need of 600 GB can't be met; a
// need of 495 GB with 510 GB required fits only without the reserve; a need of 20 GB with 30 GB
// required is the ordinary case. With an unknown total the ordinary text is used.
std::string space_wait_text(const space_gate::SpaceWait& w) {
  const std::string start = "The disk is full. The next file needs " + bytes_text(w.need) + " free";
  const std::string tries = "tries again by itself every minute at most until ";
  // Only a volume smaller than the file itself can never make room for it.
  if (w.total && w.need > *w.total)
    return start + ", more than this disk holds (" + bytes_text(*w.total) +
           "), so waiting won't help: the run " + tries + "it is stopped.";
  // The reserve never fits beside it: the run's own tries, which need only the file's room, go on.
  const std::string now = bytes_text(w.free) + " free now";
  if (w.total && w.required > *w.total)
    return start + " (" + now + "). The run " + tries + "space is freed or it is stopped.";
  return start + "; the run carries on by itself once " + bytes_text(w.required) +
         " is free (its need and a reserve; " + now + "), and " + tries +
         "space is freed or it is stopped.";
}

// Returns a line to print when a wait begins or its required space changes, and nothing for
// repeated payloads of the same wait.
std::optional<std::string> SpaceWaitNotice::line_for(const Json& payload) {
  const auto phase = payload.find("phase");
  const bool waiting = phase != payload.end() && phase->is_string() &&
                       phase->get_ref<const std::string&>() == "waitingForSpace";
  if (!waiting) {
    // Forgetting the figure lets the next wait be announced again, even if it needs the same
    // amount.
    needed_.reset();
    return std::nullopt;
  }
  auto number = [&](const char* key) -> std::uint64_t {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  const std::uint64_t needed = number("spaceNeededBytes");
  // An empty needed_ differs from every number, zero included, so the first payload of a wait gets
  // past this test.
  if (needed_ == needed) return std::nullopt;
  needed_ = needed;
  // The window's own text, so that both say the same.
  const auto text = payload.find("spaceWaitText");
  if (text == payload.end() || !text->is_string()) return std::nullopt;
  return "Waiting for space: " + text->get<std::string>() + "\n";
}

Json ProcessSummary::to_json() const {
  // Floored at zero: with 100 bytes before and 120 after, savedSpace is 0 and isCompressed is
  // false.
  const std::uint64_t saved = originalSize > compressedSize ? originalSize - compressedSize : 0;
  return Json{{"compressedSize", compressedSize},
              {"isCompressed", compressedSize < originalSize},
              {"originalSize", originalSize},
              {"savedSpace", saved}};
}

}  // namespace vortle::app
