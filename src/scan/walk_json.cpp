/*
 * Builds the JSON of root results and adds up their counters. An ordered_json object keeps its
 * keys as inserted, so the order of the assignments is the order in the output.
 */
#include "scan/walk_json.h"

namespace vortle::scan {

void write_counters(nlohmann::ordered_json& out, const ScanCounters& c) {
  out["files"] = c.files;
  out["bytes"] = c.bytes;
  out["logicalBytes"] = c.logicalBytes;
  out["jpegFiles"] = c.jpegFiles;
  out["jpegBytes"] = c.jpegBytes;
  out["linkedFiles"] = c.linkedFiles;
  out["extraLinks"] = c.extraLinks;
  out["symlinks"] = c.symlinks;
  out["privacyBlocked"] = c.privacyBlocked;
  out["permissionDenied"] = c.permissionDenied;
  out["vanished"] = c.vanished;
  out["otherErrors"] = c.otherErrors;
}

nlohmann::ordered_json root_result_json(const RootResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = r.path;
  j["scannedPath"] = r.scannedPath ? nlohmann::ordered_json(*r.scannedPath) : nullptr;
  j["status"] = root_status_name(r.status);
  j["message"] = r.message ? nlohmann::ordered_json(*r.message) : nullptr;
  // The counters go straight into `j`, which places them between "message" and "errors" and not in
  // an object of their own.
  write_counters(j, r.counters);
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const WalkErrorItem& e : r.errors) {
    // A list of string-led pairs becomes an object, so each error is {"path": ..., "message":
    // ...}.
    errors.push_back({{"path", e.path}, {"message", e.message}});
  }
  j["errors"] = std::move(errors);
  j["elapsedMs"] = r.elapsedMs;
  return j;
}

ScanCounters sum_root_counters(const std::vector<RootResult>& roots) {
  // With no roots the result is this default-constructed value.
  ScanCounters sum;
  for (const RootResult& r : roots) sum += r.counters;
  return sum;
}

}  // namespace vortle::scan
