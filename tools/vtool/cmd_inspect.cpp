// vtool inspect PATH: a file's compression state as JSON: flags, sizes, the decmpfs header and,
// for the resource-fork form, the chunk table. Exits 1 when any of it could not be read: the
// output then says "error" where it could not, never shows a file as plainer than it is.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "command.h"
#include "format/format.h"
#include "platform/file.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace {

namespace fmt = vortle::brimfold::format;
namespace pf = vortle::platform;
using nlohmann::json;

// Without the show-compression option macOS hides the decmpfs attribute and the resource fork of a
// compressed file from getxattr. The no-follow option keeps these reads on the same object that
// lstat reports, so a link is described itself and not its target.
constexpr int kShow = pf::XATTR_NOFOLLOW | pf::XATTR_SHOWCOMPRESSION;

// A bit with no entry in the table adds no name; it still shows in the raw "flags" number that run
// prints beside the names.
json flag_names(std::uint32_t flags) {
  static const std::pair<std::uint32_t, const char*> names[] = {
      {pf::UF_NODUMP, "UF_NODUMP"},         {pf::UF_IMMUTABLE, "UF_IMMUTABLE"},
      {pf::UF_APPEND, "UF_APPEND"},         {pf::UF_OPAQUE, "UF_OPAQUE"},
      {pf::UF_COMPRESSED, "UF_COMPRESSED"}, {pf::UF_TRACKED, "UF_TRACKED"},
      {pf::UF_DATAVAULT, "UF_DATAVAULT"},   {pf::UF_HIDDEN, "UF_HIDDEN"},
      {pf::SF_ARCHIVED, "SF_ARCHIVED"},     {pf::SF_IMMUTABLE, "SF_IMMUTABLE"},
      {pf::SF_APPEND, "SF_APPEND"}};
  // Starting from an explicit array makes a file without flags print [] and not null.
  json out = json::array();
  for (auto [bit, name] : names) {
    if (flags & bit) out.push_back(name);
  }
  return out;
}

const char* family_name(fmt::Family f) {
  switch (f) {
    case fmt::Family::Zlib:
      return "zlib";
    case fmt::Family::Lzvn:
      return "lzvn";
    case fmt::Family::Stored:
      return "stored";
    case fmt::Family::Lzfse:
      return "lzfse";
    case fmt::Family::Lzbitmap:
      return "lzbitmap";
    case fmt::Family::Lz4:
      return "lz4";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new family has no name here.
  return "?";
}

// The fork's chunk table, read through the fork itself. `unread` is set when the fork could not
// be read (a table that is malformed is what the file holds, not a failure to read it).
json chunk_table(const std::string& path, bool zlib, std::uint64_t size, std::uint64_t fork_len,
                 bool& unread) {
  json out;
  auto fork = pf::open((path + pf::kNamedForkSuffix).c_str(), O_RDONLY);
  if (!fork) {
    out["error"] = std::strerror(fork.error());
    unread = true;
    return out;
  }
  std::vector<std::uint8_t> head(fmt::fork_head_probe_size(zlib));
  auto n = fork->pread(head.data(), head.size(), 0);
  if (!n) {
    out["error"] = std::strerror(n.error());
    unread = true;
    return out;
  }
  // A fork shorter than the probe gives no claimed count: the key is left out, and this alone is
  // not an error.
  auto claimed = n && *n == head.size() ? fmt::fork_claimed_count(zlib, head) : std::nullopt;
  // The count comes from the uncompressed size in the decmpfs header, and the table is read by it.
  // The fork's own claim is only printed next to it, so a disagreement between the two shows.
  const std::uint64_t expected = fmt::chunk_count(size);
  out["expectedCount"] = expected;
  if (claimed) out["claimedCount"] = *claimed;
  const std::uint64_t table_size = fmt::fork_table_size(zlib, expected);
  // Tested before the allocation below, because the size derives from a header field that can hold
  // any value; the fork's length bounds it.
  if (table_size > fork_len) {
    out["error"] = "chunk table does not fit the fork";
    return out;
  }
  std::vector<std::uint8_t> table(table_size);
  n = fork->pread(table.data(), table.size(), 0);
  if (!n) {
    out["error"] = std::strerror(n.error());
    unread = true;
    return out;
  }
  // A short read counts as malformed, like a table that does not parse, and leaves `unread` alone.
  auto entries = n && *n == table.size() ? fmt::parse_fork_table(zlib, table, fork_len, expected)
                                         : std::nullopt;
  if (!entries) {
    out["error"] = "chunk table is malformed";
    return out;
  }
  json list = json::array();
  for (const auto& e : *entries) {
    std::uint8_t first = 0;
    // An empty chunk has no byte to read, so a successful read of 0 bytes stands in: its entry
    // gets neither "firstByte" nor "error".
    auto got = e.length ? fork->pread(&first, 1, e.offset) : pf::Result<std::size_t>(0);
    json c = {{"offset", e.offset}, {"length", e.length}};
    if (got && *got == 1) c["firstByte"] = first;
    // One unreadable chunk marks only its own entry and the exit status; the remaining chunks are
    // still listed.
    if (!got) {
      c["error"] = std::strerror(got.error());
      unread = true;
    }
    list.push_back(c);
  }
  out["chunks"] = list;
  return out;
}

int run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vtool inspect PATH\n");
    return 2;
  }
  const std::string& path = args[0];
  auto st = pf::lstat(path.c_str());
  if (!st) {
    std::fprintf(stderr, "vtool inspect: %s: %s\n", path.c_str(), std::strerror(st.error()));
    return 1;
  }
  json j;
  j["path"] = path;
  j["flags"] = st->st_flags;
  j["flagNames"] = flag_names(st->st_flags);
  j["size"] = st->st_size;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  j["allocated"] = st->st_blocks * 512;
  bool unread = false;
  auto fork_len = pf::getxattr(path.c_str(), pf::XATTR_RESOURCEFORK_NAME, nullptr, 0, 0, kShow);
  j["resourceForkLength"] = fork_len ? *fork_len : 0;
  // ENOATTR just means the file has no fork, which is normal. Any other error also prints length
  // 0, so the extra key tells the two apart.
  if (!fork_len && fork_len.error() != ENOATTR) {
    j["resourceForkError"] = std::strerror(fork_len.error());
    unread = true;
  }

  std::vector<std::uint8_t> attr;
  auto len = pf::getxattr(path.c_str(), pf::XATTR_DECMPFS_NAME, nullptr, 0, 0, kShow);
  if (len) {
    attr.resize(*len);
    // The first call only asked for the length. This result replaces it, so a failure between the
    // two calls is reported below, and the buffer is cut to the bytes really read.
    len = pf::getxattr(path.c_str(), pf::XATTR_DECMPFS_NAME, attr.data(), attr.size(), 0, kShow);
    attr.resize(len ? *len : 0);
  }
  if (!len && len.error() != ENOATTR) {
    j["decmpfs"] = {{"error", std::strerror(len.error())}};
    unread = true;
  } else if (!attr.empty()) {
    json d;
    d["length"] = attr.size();
    if (auto h = fmt::parse_header(attr)) {
      d["magic"] = "fpmc";
      d["type"] = h->type;
      d["size"] = h->uncompressed_size;
      if (auto fam = fmt::family_of_type(h->type)) {
        d["family"] = family_name(*fam);
        const bool inline_form = fmt::is_inline_type(h->type);
        d["form"] = inline_form ? "inline" : "resourceFork";
        if (inline_form) {
          d["payloadLength"] = attr.size() - fmt::kHeaderSize;
        } else {
          d["chunkTable"] = chunk_table(path, *fam == fmt::Family::Zlib, h->uncompressed_size,
                                        fork_len ? *fork_len : 0, unread);
        }
      } else {
        // The type and size from the header are still printed, but without a family there is no
        // way to choose a table layout.
        d["form"] = "unrecognised";
      }
    } else {
      d["magic"] = nullptr;
    }
    j["decmpfs"] = d;
  } else {
    j["decmpfs"] = nullptr;
  }
  std::cout << j.dump(2) << "\n";
  return unread ? 1 : 0;
}

vtool::Register r("inspect", {"inspect PATH", run});

}  // namespace
