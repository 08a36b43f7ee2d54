// The JSON form of a walk's records, keys in their fixed order (as the scan's finished event and
// the command-line report write them).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "scan/counters.h"
#include "scan/roots.h"

namespace vortle::scan {

// The twelve counters, in their order, added to `out`.
void write_counters(nlohmann::ordered_json& out, const ScanCounters& c);

// {path, scannedPath|null, status, message|null, the twelve counters flattened, errors, elapsedMs}
nlohmann::ordered_json root_result_json(const RootResult& r);

// Every counter summed over the roots (failed and skipped roots included).
ScanCounters sum_root_counters(const std::vector<RootResult>& roots);

}  // namespace vortle::scan
