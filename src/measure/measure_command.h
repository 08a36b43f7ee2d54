// Measuring the paths the user queued: how many bytes and files lie under each, one path at a time
// across the whole process, with a registry through which a batch's measurement is cancelled.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vortle::measure {

using MeasureFlag = std::shared_ptr<std::atomic<bool>>;

// The process-wide list of running measurements. Several entries may share an id; an entry is
// told apart by its flag.
void register_measurement(const std::string& measure_id, const MeasureFlag& flag);
// Removes every entry holding this very flag.
void unregister_measurement(const MeasureFlag& flag);
// Sets the flag of every entry whose id equals `measure_id` byte for byte; removes nothing.
void cancel_measurement(const std::string& measure_id);
// Entries now (for the tests).
std::size_t running_measurements();

// {"path","bytes","files","status"}
using MeasureChannel = std::function<void(const std::string& json)>;

// The blocking job, at the utility class: walks each path alone, under the process-wide measure
// lock, and sends its record; stops before the next path once the flag is set, and sends nothing
// for a path whose walk the flag cut short.
void run_measure_paths(const std::vector<std::string>& paths, const std::atomic<bool>& cancel,
                       const MeasureChannel& on_measured);

}  // namespace vortle::measure
