/*
 * Answers questions about one path: whether it carries the compressed flag, and what came of
 * restoring or compressing it. Restore and compression each pick a route by
 * brimfold::is_system_path; the helper's reply is decoded into the same kind of result the engine
 * gives in-process. Either way the caller gets one JSON object with sizes, or one text saying why
 * nothing was done.
 */
#include "lib/runs/single_file_commands.h"

#include "brimfold/src/engine.h"
#include "lib/helper/helper_client.h"
#include "lib/helper/helper_protocol.h"
#include "platform/stat.h"
#include "qos/qos.h"

namespace vortle::app {

namespace {

Json compress_answer(std::uint64_t original, std::uint64_t compressed, bool mark) {
  return Json{{"compressedSize", compressed}, {"mark", mark}, {"originalSize", original}};
}

// Both routes answer an outcome alike: a file left unchanged with its size, a failed check or
// a cancel as the reason nothing changed.
std::expected<Json, std::string> answer(const brimfold::CompressOutcome& outcome) {
  using O = brimfold::CompressOutcome;
  // The mark follows the sizes, not the outcome's kind: 1000 bytes down to 400 gives true, 1000 to
  // 1000 gives false.
  if (const auto* c = outcome.get_if<O::Compressed>())
    return compress_answer(c->original_size, c->compressed_size,
                           c->compressed_size < c->original_size);
  if (const auto* u = outcome.get_if<O::Unchanged>())
    return compress_answer(u->original_size, u->original_size, false);
  if (const auto* v = outcome.get_if<O::VerifyFailed>())
    return std::unexpected("Verification failed (" + v->algo + "); left unchanged");
  // Reached by elimination: an outcome that is none of the three above is taken as a cancel.
  return std::unexpected(std::string("Cancelled"));
}

}  // namespace

bool is_transparently_compressed(const std::string& src) {
  // c_str() ends at the first NUL, so a path holding one would be looked up under its shortened
  // name.
  if (src.find('\0') != std::string::npos) return false;
  const auto st = platform::lstat(src.c_str());
  return st && (st->st_flags & platform::UF_COMPRESSED) != 0;
}

std::expected<Json, std::string> undo_transparent_compression(const std::string& src) {
  qos::UtilityQosScope qos;
  if (brimfold::is_system_path(src)) {
    auto r = lib::daemon_request("restore", src);
    if (!r) return std::unexpected(r.error().message);
    auto restored = lib::read_restore_result(*r);
    if (!restored) return std::unexpected(restored.error());
    // The reply has two layers: an error carries its own text, while a success without a value
    // means a cancel.
    if (!*restored) return std::unexpected(std::string("Cancelled"));
    return Json{{"originalSize", (*restored)->original_size},
                {"uncompressedSize", (*restored)->compressed_size}};
  }
  auto r = brimfold::restore_path(src);
  if (!r) return std::unexpected(r.error().message);
  return Json{{"originalSize", r->original_size}, {"uncompressedSize", r->compressed_size}};
}

std::expected<Json, std::string> transparently_compress(const std::string& src) {
  using O = brimfold::CompressOutcome;
  qos::UtilityQosScope qos;
  if (brimfold::is_system_path(src)) {
    auto r = lib::daemon_request("compress", src);
    if (!r) return std::unexpected(r.error().message);
    auto outcome = lib::read_compress_result(*r);
    if (!outcome) return std::unexpected(outcome.error());
    if (const auto* c = outcome->get_if<O::Compressed>()) {
      // The helper says whether the file now carries the flag.
      const auto flag = r->find("compressed");
      // A flag that is absent or not a boolean falls back to comparing the sizes, as answer()
      // does. A boolean wins over the sizes: true with 1000 to 1000 bytes still marks the file.
      const bool mark = flag != r->end() && flag->is_boolean()
                            ? flag->get<bool>()
                            : c->compressed_size < c->original_size;
      return compress_answer(c->original_size, c->compressed_size, mark);
    }
    // The compressed case has returned above, so only the other outcomes get here.
    return answer(*outcome);
  }
  const brimfold::EngineOptions options = brimfold::level_options(9, false);
  brimfold::FileProgress progress;  // shared with nobody: this compression cannot be cancelled
  auto r = brimfold::compress_path(src, options, &progress);
  // Only an error of the call itself ends here; a failed check or a cancel arrives as an outcome,
  // which answer() turns into text.
  if (!r) return std::unexpected(r.error().message);
  return answer(*r);
}

}  // namespace vortle::app
