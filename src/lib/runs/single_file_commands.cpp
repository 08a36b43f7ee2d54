#include "lib/runs/single_file_commands.h"

#include "brimfold/src/engine.h"
#include "lib/helper/helper_client.h"
#include "platform/stat.h"
#include "qos/qos.h"

namespace vortle::app {

namespace {

std::uint64_t member_u64(const lib::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

Json compress_answer(std::uint64_t original, std::uint64_t compressed, bool mark) {
  return Json{{"compressedSize", compressed}, {"mark", mark}, {"originalSize", original}};
}

}  // namespace

bool is_transparently_compressed(const std::string& src) {
  if (src.find('\0') != std::string::npos) return false;
  const auto st = platform::lstat(src.c_str());
  return st && (st->st_flags & platform::UF_COMPRESSED) != 0;
}

std::expected<Json, std::string> undo_transparent_compression(const std::string& src) {
  qos::UtilityQosScope qos;
  if (brimfold::is_system_path(src)) {
    auto r = lib::daemon_request("restore", src);
    if (!r) return std::unexpected(r.error().message);
    // The helper reports the allocation before the restore as compressedSize.
    return Json{{"originalSize", member_u64(*r, "compressedSize")},
                {"uncompressedSize", member_u64(*r, "originalSize")}};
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
    bool mark = false;
    if (r->is_object() && r->contains("compressed") && (*r)["compressed"].is_boolean())
      mark = (*r)["compressed"].get<bool>();
    return compress_answer(member_u64(*r, "originalSize"), member_u64(*r, "compressedSize"), mark);
  }
  const brimfold::EngineOptions options = brimfold::level_options(9, false);
  brimfold::FileProgress progress;  // shared with nobody: this compression cannot be cancelled
  auto r = brimfold::compress_path(src, options, &progress);
  if (!r) return std::unexpected(r.error().message);
  if (const auto* c = r->get_if<O::Compressed>())
    return compress_answer(c->original_size, c->compressed_size,
                           c->compressed_size < c->original_size);
  if (const auto* u = r->get_if<O::Unchanged>())
    return compress_answer(u->original_size, u->original_size, false);
  if (const auto* v = r->get_if<O::VerifyFailed>())
    return std::unexpected("Verification failed (" + v->algo + "); left unchanged");
  return std::unexpected(std::string("Cancelled"));
}

}  // namespace vortle::app
