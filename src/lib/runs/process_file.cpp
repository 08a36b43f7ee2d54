// The per-file pipeline of a run and the counting of its outcomes.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>

#include "brimfold/src/engine.h"
#include "brimfold/src/fsops.h"
#include "images/convert.h"
#include "images/reencode.h"
#include "images/tools.h"
#include "lib/runs/process_run.h"
#include "lib/runs/savings_store.h"
#include "platform/entropy.h"
#include "platform/stat.h"
#include "qos/qos.h"
#include "verify_log/verify_log.h"

namespace vortle::app {

namespace {

using brimfold::CompressOutcome;
using brimfold::FileOpError;
// Bytes in one binary megabyte. Sizes and savings are divided by it before they reach the
// counters, so a file of 3145728 bytes counts as 3.0.
constexpr double kMiB = 1048576.0;

// Builds every outcome that is not a failure. The three flags pick the counter in
// count_file_outcome: cancelled is tested first and counts nothing, then processed with already,
// then processed alone, and with neither the file counts as skipped.
FileOutcome success(double saved, std::uint64_t before, std::uint64_t after, bool processed,
                    bool already = false, bool cancelled = false) {
  FileOutcome o;
  o.savedMB = saved;
  o.originalBytes = before;
  o.compressedBytes = after;
  o.processed = processed;
  o.alreadyCompressed = already;
  o.cancelled = cancelled;
  return o;
}

// A file left as it is, and why (a static text: the key the page reads).
FileOutcome skipped(std::string_view reason) {
  // processed stays false here, which is what sends the file to the skipped counters and makes its
  // reason count.
  FileOutcome o = success(0, 0, 0, false);
  o.skipReason = reason;
  return o;
}

// Why a photo was left as it is, in the engine's words where the cause is the same.
std::string_view image_skip_key(images::ImageSkipReason r) {
  using R = images::ImageSkipReason;
  // The switch has no default; a reason without a case of its own leaves it and is reported as
  // "other".
  switch (r) {
    case R::NotRegularFile:
      return "notRegularFile";
    case R::HardLinked:
      return "hardLinked";
    case R::OtherOwner:
      return "cantPreserveOwner";
    case R::GroupNotSet:
      return "cantPreserveGroup";
    case R::Dataless:
      return "dataless";
    case R::TooRecent:
      return "tooRecent";
    case R::DestinationExists:
      return "destinationExists";
    case R::TrailingData:
      return "trailingData";
    case R::IncompleteJpeg:
      return "incompleteJpeg";
    case R::NotTranscodable:
      return "notTranscodable";
    case R::InLibraryOrPackage:
      return "inLibraryOrPackage";
    case R::PngSource:
      return "pngSource";
    case R::RoundTripMismatch:
      return "roundTripMismatch";
    case R::OriginalChanged:
      return "originalChanged";
    case R::OpenForWriting:
      return "inUse";
    case R::UnsupportedExtension:
      return "unsupportedExtension";
  }
  return "other";
}

// A null text is replaced, because building a std::string from a null pointer is undefined.
std::string join_failure_text(const char* what) {
  return std::string("the file's task failed: ") + (what != nullptr ? what : "unknown error");
}

// The app may run without a config; the entry then carries an empty version instead of a
// dereferenced null pointer.
void log_failure(Shell& shell, const char* check, const std::string& path, lib::Json details) {
  const AppHandle& app = shell.app();
  verify_log::append_verification_failure(app.paths.log_dir,
                                          app.config != nullptr ? app.config->version : "", check,
                                          brimfold::display_path(path), std::move(details));
}

// True only for an object whose key holds exactly this string. The type is tested before get_ref,
// which throws on a value of another type, so a malformed helper reply simply doesn't match.
bool is_text(const lib::Json& obj, const char* key, std::string_view value) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The answer of an image branch as the file's outcome.
FileOutcome image_outcome(Shell& shell, RunContext& ctx, const std::string& path,
                          std::uint64_t listed, const images::ImageOutcome& r, bool converting,
                          bool restoring) {
  using K = images::ImageOutcome::Kind;
  // A failed round trip is logged for a conversion to JXL only. The outcome itself is still a
  // skip, returned at the end of the function.
  if (converting && r.kind == K::Skipped && r.reason == images::ImageSkipReason::RoundTripMismatch)
    log_failure(
        shell, "jxl", path,
        lib::Json{{"effort", ctx.options.effort}, {"sourceExtension", path_extension(path)}});
  // The image tools report no progress while they work, so the whole listed size is added in one
  // step, whatever the result. For a file deferred for lack of space, count_file_outcome can take
  // the same amount back.
  ctx.add_passed(listed);
  // A mark the branch could not take off the finished photo: the photo is done, the next run
  // that meets it removes the mark; the user is told on standard error.
  if (!r.warning.empty()) std::fprintf(stderr, "%s\n", r.warning.c_str());
  // Failure, Converted and Declined return from inside the switch; only Skipped leaves it and gets
  // its reason translated below.
  switch (r.kind) {
    case K::Failure:
      // A photo's failure carries its error as the "(os error N)" that ends its text.
      return FileOutcome::failure(brimfold::is_no_space_message(r.message)
                                      ? FileOpError::Kind::NoSpace
                                      : FileOpError::Kind::Other,
                                  r.message);
    case K::Converted: {
      // Savings are signed: a restore gives space back, so its figure is zero or negative.
      // Restoring 4 MiB to 5 MiB yields -1.0, converting 5 MiB to 4 MiB yields 1.0. The sizes are
      // compared before subtracting because an unsigned difference would wrap to a huge number.
      const double saved =
          restoring
              ? -static_cast<double>(r.size_after > r.size_before ? r.size_after - r.size_before
                                                                  : 0) /
                    kMiB
              : static_cast<double>(r.size_before > r.size_after ? r.size_before - r.size_after
                                                                 : 0) /
                    kMiB;
      // The signed figure goes to the stored savings here; the same value in the outcome feeds the
      // run's own total in count_file_outcome.
      queue_savings(shell.app(), saved);
      return success(saved, r.size_before, r.size_after, true);
    }
    // A declined photo was examined and left alone, so it counts as already compressed and not as
    // skipped.
    case K::Declined:
      return success(0, 0, 0, true, true);
    case K::Skipped:
      break;
  }
  return skipped(image_skip_key(r.reason));
}

// The photo rule; nothing when a photo in a library or package goes on to the native route.
std::optional<FileOutcome> photo_rule(Shell& shell, RunContext& ctx, const std::string& path,
                                      std::uint64_t listed) {
  // The tools are looked up for each photo, and a missing one fails that photo with the lookup's
  // own message before any work starts on it.
  const images::ToolLocations where = images::default_tool_locations();
  images::ImageOutcome r;
  const bool jxl = ctx.options.outputFormat == "jxl";
  if (jxl) {
    // A conversion needs both tools up front, since both are handed to convert_to_jxl.
    auto cjxl = images::locate_tool(where, "cjxl");
    if (!cjxl) return FileOutcome::failure(FileOpError::Kind::Other, cjxl.error());
    auto djxl = images::locate_tool(where, "djxl");
    if (!djxl) return FileOutcome::failure(FileOpError::Kind::Other, djxl.error());
    r = images::convert_to_jxl(path, *cjxl, *djxl, ctx.options.effort);
  } else {
    auto jpegtran = images::locate_tool(where, "jpegtran");
    if (!jpegtran) return FileOutcome::failure(FileOpError::Kind::Other, jpegtran.error());
    r = images::reencode_jpeg(path, *jpegtran, ctx.options.level);
  }
  // This skip is handled apart from the others because the photo may still be compressed by the
  // file system.
  if (r.kind == images::ImageOutcome::Kind::Skipped &&
      r.reason == images::ImageSkipReason::InLibraryOrPackage) {
    // Nothing is added to the passed bytes before this return: the native route does its own
    // counting, and adding the listed size here too would count the file twice.
    if (!native_compression_off(ctx.options)) return std::nullopt;
    ctx.add_passed(listed);
    return skipped(image_skip_key(r.reason));
  }
  return image_outcome(shell, ctx, path, listed, r, jxl, false);
}

// Does the work inside this process. Compression counts its bytes as it goes, through the progress
// record, while a restore adds the listed size once it has ended. The two must not be mixed for
// one file, or its bytes would be counted twice.
FileOutcome in_process(Shell& shell, RunContext& ctx, const std::string& path,
                       std::uint64_t listed) {
  if (ctx.mode == "compress") {
    // The placeholder error only gives the variable a value before the try block; a call that
    // returns replaces it, and one that throws leaves it unread.
    std::expected<CompressOutcome, FileOpError> r = std::unexpected(FileOpError{});
    // The file's own record, feeding the run's: a file deferred for lack of space gives back
    // exactly what it counted.
    brimfold::FileProgress own;
    // This must be set before compress_path runs, as it ties the file's record to the run's.
    own.shared = ctx.progress.get();
    FileOutcome outcome;
    try {
      // Each file works on its own copy of the run's engine options.
      brimfold::EngineOptions options = ctx.engine;
      r = qos::with_utility_qos([&] { return brimfold::compress_path(path, options, &own); });
    } catch (const std::exception& e) {
      outcome = FileOutcome::failure(FileOpError::Kind::Other, join_failure_text(e.what()));
    }
    // The outcome is still ok unless the catch block filled it in, so an exception's text is not
    // overwritten by the placeholder error.
    if (outcome.ok)
      outcome = r ? apply_compress_outcome(shell, path, ctx.options.level, *r)
                  : FileOutcome::failure(r.error().kind, r.error().message);
    // Set on failures too: count_file_outcome needs the figure to take back a deferred file's
    // bytes.
    outcome.progressBytes = own.bytes_done.load();
    return outcome;
  }
  std::expected<brimfold::RestoreOutcome, FileOpError> r = std::unexpected(FileOpError{});
  try {
    r = qos::with_utility_qos([&] { return brimfold::restore_path(path); });
  } catch (const std::exception& e) {
    // An exception returns before the listed size is added, so this path leaves the passed bytes
    // untouched.
    return FileOutcome::failure(FileOpError::Kind::Other, join_failure_text(e.what()));
  }
  ctx.add_passed(listed);
  if (!r) return FileOutcome::failure(r.error().kind, r.error().message);
  const std::uint64_t before = r->original_size, after = r->compressed_size;
  // The growth is turned into a negative saving. With before at 1 MiB and after at 3 MiB the
  // result is -2.0; if after is not larger, it is zero.
  const double saved = -static_cast<double>(after > before ? after - before : 0) / kMiB;
  queue_savings(shell.app(), saved);
  return success(saved, before, after, true);
}

// Sends one file to the helper and translates its JSON reply into an outcome. No progress arrives
// in between, so the listed size is added once, when the reply or its failure is in.
FileOutcome through_helper(Shell& shell, RunContext& ctx, const std::string& path,
                           const std::string& display, std::uint64_t listed) {
  // A run can get here without a helper: process_one_file sends system paths this way whether or
  // not a helper exists. The file then fails with a fixed message.
  if (!ctx.helper) {
    ctx.add_passed(listed);
    return FileOutcome::failure(FileOpError::Kind::Other, kHelperUnavailable);
  }
  auto request = build_helper_request(display, ctx.mode, ctx.options);
  if (!request) return FileOutcome::failure(FileOpError::Kind::Other, request.error());
  // As in in_process, the initial error is a placeholder that the request's answer replaces.
  std::expected<lib::Json, brimfold::IoError> reply =
      std::unexpected(brimfold::IoError::message(brimfold::IoErrorKind::Other, ""));
  try {
    reply = lib::helper_request_task(ctx.helper, std::move(*request));
  } catch (const std::exception& e) {
    return FileOutcome::failure(FileOpError::Kind::Other, join_failure_text(e.what()));
  }
  ctx.add_passed(listed);
  if (!reply) return FileOutcome::failure(FileOpError::Kind::Other, kHelperUnavailable);
  // This test has to come before the one for "error": a reply that matches both is a skip with a
  // reason, and in the other order it would be counted as a failure.
  if (is_text(*reply, "errorKind", "notPermitted")) return skipped("notPermitted");
  if (is_text(*reply, "type", "error")) {
    const FileOpError e = lib::read_helper_error(*reply);
    return FileOutcome::failure(e.kind, e.message);
  }
  // A reply that is no object, or has no result, passes a JSON null to the readers, so a missing
  // key is never indexed.
  const lib::Json result =
      reply->is_object() && reply->contains("result") ? (*reply)["result"] : lib::Json(nullptr);
  // The run's mode, not the reply, decides which reader is used, so it must be the mode that was
  // put in the request.
  if (ctx.mode == "restore") {
    auto restored = lib::read_restore_result(result);
    if (!restored) return FileOutcome::failure(FileOpError::Kind::Other, restored.error());
    // A restore the helper gave up on changed nothing: it counts as cancelled, not restored.
    if (!*restored) return success(0, 0, 0, true, false, true);
    const std::uint64_t before = (*restored)->original_size, after = (*restored)->compressed_size;
    const double saved = -static_cast<double>(after > before ? after - before : 0) / kMiB;
    queue_savings(shell.app(), saved);
    return success(saved, before, after, true);
  }
  auto outcome = lib::read_compress_result(result);
  if (!outcome) return FileOutcome::failure(FileOpError::Kind::Other, outcome.error());
  return apply_compress_outcome(shell, path, ctx.options.level, *outcome);
}

}  // namespace

namespace {
// Subtracts without going below zero: taking 150 from a counter at 100 leaves 0, where a plain
// fetch_sub would wrap. Other threads may change the counter meanwhile; a failed exchange reloads
// cur, and the new value is worked out again from that.
void take_back(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
  std::uint64_t cur = counter.load();
  while (!counter.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0)) {
  }
}
}  // namespace

void RunContext::take_back_passed(std::uint64_t bytes) { take_back(bytes_passed, bytes); }

// Files that did not go through the in-process compressor have no progress bytes, so zero is
// common and needs no exchange.
void RunContext::take_back_progress(std::uint64_t bytes) {
  if (bytes != 0) take_back(progress->bytes_done, bytes);
}

// Builds the helper's request under a fresh random id. Of the run's options only level and
// recompress go along; the third value is the fixed text "default".
std::expected<lib::Json, std::string> build_helper_request(const std::string& display_path,
                                                           const std::string& mode,
                                                           const ProcessOptions& options) {
  auto id = platform::random_uuid();
  if (!id)
    return std::unexpected(std::string("could not make a request id: the entropy source failed"));
  lib::ProcessRequest req;
  req.id = *std::move(id);
  req.mode = mode;
  req.path = display_path;
  req.options = lib::ProcessRequest::Options{options.level, options.recompress, "default"};
  return req.to_json();
}

// Turns the engine's answer into an outcome for both routes, in_process and through_helper, so
// that a file counts the same whichever of them compressed it.
FileOutcome apply_compress_outcome(Shell& shell, const std::string& path, std::uint8_t level,
                                   const CompressOutcome& outcome) {
  using R = brimfold::UnchangedReason;
  if (const auto* c = outcome.get_if<CompressOutcome::Compressed>()) {
    // Clamped at zero: a result that is not smaller than the original reports no saving instead of
    // a wrapped unsigned difference.
    const double saved = static_cast<double>(c->original_size > c->compressed_size
                                                 ? c->original_size - c->compressed_size
                                                 : 0) /
                         kMiB;
    queue_savings(shell.app(), saved);
    return success(saved, c->original_size, c->compressed_size, true);
  }
  if (const auto* u = outcome.get_if<CompressOutcome::Unchanged>()) {
    // These three reasons mean that there was nothing to gain, so the file counts as already
    // compressed. Any other reason makes it a skipped file, listed under the reason's own text.
    if (u->reason == R::AlreadyCompressed || u->reason == R::NotWorthwhile ||
        u->reason == R::Skipped)
      return success(0, 0, 0, true, true);
    return skipped(brimfold::to_text(u->reason));
  }
  if (outcome.get_if<CompressOutcome::Cancelled>() != nullptr)
    return success(0, 0, 0, true, false, true);
  // Dereferenced without a check because the other three alternatives have returned above. A new
  // alternative in CompressOutcome needs its own branch before this line.
  const auto& v = *outcome.get_if<CompressOutcome::VerifyFailed>();
  log_failure(shell, "paranoid", path,
              lib::Json{{"algo", v.algo}, {"level", level}, {"logicalSize", v.logical_size}});
  return FileOutcome::failure(
      FileOpError::Kind::Other,
      brimfold::display_path(path) +
          ": verification caught a bad compression; the file was left as it was");
}

// Picks the route for one file: first the photo rules, then the switched-off native compression,
// then the helper or this process. Exceptions from any route end here as that file's failure, so
// they don't reach the caller's loop. choose_file_kind makes the same choice in advance for the
// space estimate, and the two must agree.
FileOutcome process_one_file(const std::string& path, std::uint64_t listed, RunContext& ctx,
                             Shell& shell) {
  const std::string display = brimfold::display_path(path);
  const std::string ext = path_extension(path);
  const ProcessOptions& o = ctx.options;
  try {
    if (ctx.mode == "compress" && o.imageCompressionEnabled && (ext == "jpg" || ext == "jpeg")) {
      // An empty answer means a photo inside a library or package, which goes on to the native
      // checks below like any other file.
      if (auto r = photo_rule(shell, ctx, path, listed)) return *r;
    } else if (ctx.mode == "restore" && o.imageCompressionEnabled && ext == "jxl") {
      auto djxl = images::locate_tool(images::default_tool_locations(), "djxl");
      if (!djxl) return FileOutcome::failure(FileOpError::Kind::Other, djxl.error());
      return image_outcome(shell, ctx, path, listed, images::restore_from_jxl(path, *djxl), false,
                           true);
    }
    // With native compression off there is nothing left to do for this file. Its size still counts
    // as passed, so that the byte progress can reach its end.
    if (native_compression_off(o)) {
      ctx.add_passed(listed);
      return success(0, 0, 0, true, true);
    }
    const bool system = brimfold::is_system_path(display);
    // The path decides first; for a file of another owner the next test replaces that answer. An
    // administrator's run sends such a file to the helper if there is one or the path is a system
    // path. Without administrator rights it stays in this process, even on a system path. If lstat
    // fails, the path's answer stands.
    bool helper = system;
    if (auto st = platform::lstat(path.c_str()); st && st->st_uid != ::getuid())
      helper = ctx.administrator && (ctx.helper != nullptr || system);
    if (helper) return through_helper(shell, ctx, path, display, listed);
    return in_process(shell, ctx, path, listed);
  } catch (const std::exception& e) {
    return FileOutcome::failure(FileOpError::Kind::Other, join_failure_text(e.what()));
  }
}

// Estimates the free bytes a file needs before it is worked on. Without a stat result the listed
// size stands in for the allocated one.
std::uint64_t space_needed(const RunContext& ctx, const std::string& path, std::uint64_t listed) {
  using space_gate::saturating_double;
  const FileKind kind = choose_file_kind(ctx.mode, ctx.options, path);
  if (kind == FileKind::skip) return 0;
  const auto st = platform::lstat(path.c_str());
  // st_blocks counts units of 512 bytes, so 2048 blocks are 1 MiB. It is a signed field, and a
  // negative value would become enormous once cast, hence the floor at zero.
  const std::uint64_t allocated =
      st ? static_cast<std::uint64_t>(std::max<std::int64_t>(st->st_blocks, 0)) * 512 : 0;
  switch (kind) {
    case FileKind::compress:
    case FileKind::recompressJpeg:
      return st ? allocated : listed;
    case FileKind::restore:
      // A file that occupies less than its listed size will grow when restored, and needs room for
      // all of it. Listed at 10 MiB with 4 MiB allocated it needs 10 MiB; with 12 MiB allocated it
      // needs nothing.
      return st ? (allocated < listed ? listed : 0) : listed;
    default:
      // Both JXL kinds end up here, the conversion and the way back.
      return saturating_double(st ? allocated : listed);
  }
}

// Decides whether a failure defers the file or counts against it; count_file_outcome acts on the
// answer.
bool is_lack_of_space(const FileOutcome& outcome, const RunContext& ctx, const std::string& path,
                      std::uint64_t listed) {
  if (outcome.ok) return false;
  // The error's own kind decides; its text can name a path that looks like a full disk.
  if (outcome.error.kind == FileOpError::Kind::NoSpace) return true;
  // Only image work gets the second test below, which infers a full disk from the space left.
  // Other kinds must report NoSpace themselves.
  if (!is_image_kind(choose_file_kind(ctx.mode, ctx.options, path))) return false;
  // Free space that cannot be read shows no lack of it: the failure is a real one.
  const auto space = ctx.env.volume_space(path);
  // A photo that needs 20 MiB on a volume with 15 MiB free is deferred; with 20 MiB or more free
  // its failure stands.
  return space && space->free < space_needed(ctx, path, listed);
}

// Keeps the first failures up to the limit and drops the later ones, while failedCount goes on
// counting all of them.
void RunCounters::keep_failure(FailedItem item) {
  std::lock_guard lock(failures.mutex);
  if (failures.value.size() >= kFailuresKept) return;
  // Some texts begin with the file's own path; the item names it already.
  std::string_view reason = item.reason;
  // Path and text must be in the same display form for this to match. "/a/b.txt: denied" for
  // "/a/b.txt" becomes "denied"; the 2 covers the colon and the space. The view points into item,
  // which lives until the end of the call.
  if (reason.starts_with(item.path + ": ")) reason.remove_prefix(item.path.size() + 2);
  // Both texts end up in a JSON payload, and the JSON library throws when it serializes bytes that
  // are not UTF-8.
  failures.value.push_back({brimfold::lossy_utf8(item.path), brimfold::lossy_utf8(reason)});
}

// Books one outcome in exactly one way: deferred, failed, cancelled, already compressed,
// compressed or skipped.
void count_file_outcome(const FileOutcome& o, bool lack_of_space, bool counted_by_size,
                        std::uint64_t listed, const std::string& path, RunContext& ctx,
                        RunCounters& c) {
  const double file_mb = static_cast<double>(listed) / kMiB;
  if (!o.ok) {
    // A deferred file leaves no trace in the counters, so a later try can count it from the start.
    // The bytes already shown as done are taken back by whichever way they were added.
    if (lack_of_space) {
      if (counted_by_size) ctx.take_back_passed(listed);
      ctx.take_back_progress(o.progressBytes);
      return;
    }
    {
      // The inner block frees both locks before keep_failure takes the one on the failures.
      std::lock_guard failed(c.failedCount.mutex);
      std::lock_guard skipped_mb(c.skippedMB.mutex);
      c.failedCount.value += 1;
      c.skippedMB.value += file_mb;
    }
    // A failure with no words of its own still names its file.
    c.keep_failure({brimfold::display_path(path), o.error.message.empty()
                                                      ? std::string("failed for an unknown reason")
                                                      : o.error.message});
    return;
  }
  // A cancelled file changes no counter, not even processedMB.
  if (o.cancelled) return;
  // Always in this order, so that no two files wait on each other.
  std::lock_guard l1(c.processedMB.mutex);
  std::lock_guard l2(c.savingsMB.mutex);
  std::lock_guard l3(c.compressedCount.mutex);
  std::lock_guard l4(c.skippedCount.mutex);
  std::lock_guard l5(c.alreadyCompressedCount.mutex);
  std::lock_guard l6(c.originalBytes.mutex);
  std::lock_guard l7(c.compressedBytes.mutex);
  c.processedMB.value += file_mb;
  // An already compressed file adds to processedMB and its own count, but not to the byte totals,
  // which cover only files that were changed.
  if (o.processed && o.alreadyCompressed) {
    c.alreadyCompressedCount.value += 1;
  } else if (o.processed) {
    c.compressedCount.value += 1;
    c.savingsMB.value += o.savedMB;
    c.originalBytes.value += o.originalBytes;
    c.compressedBytes.value += o.compressedBytes;
  } else {
    c.skippedCount.value += 1;
    // Taken after the seven above. The failure branch holds only failedCount when it asks for this
    // lock, so the two branches cannot block each other.
    std::lock_guard skipped_mb(c.skippedMB.mutex);
    c.skippedMB.value += file_mb;
    std::lock_guard reasons(c.skippedReasons.mutex);
    const std::string_view why = o.skipReason.empty() ? std::string_view("other") : o.skipReason;
    // The key is searched as a view; a std::string is made only the first time a reason turns up.
    auto it = c.skippedReasons.value.find(why);
    if (it == c.skippedReasons.value.end())
      it = c.skippedReasons.value.emplace(std::string(why), 0).first;
    it->second += 1;
  }
}

}  // namespace vortle::app
