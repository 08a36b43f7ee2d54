// vtool decode FAMILY IN OUT: decodes one stored chunk (or inline payload) through the emulated
// kernel's decoders. FAMILY is zlib, lzvn, lzfse, lzbitmap, lz4 or stored, or an algorithm's
// text form (Zlib(9) decodes as zlib). A chunk that starts with its family's raw-chunk marker
// holds its bytes unencoded.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "brimfold/src/records.h"
#include "command.h"
#include "format/format.h"
#include "platform/decoders/decoders.h"

namespace {

using vortle::brimfold::format::Family;

std::optional<Family> family_named(std::string name) {
  if (auto a = vortle::brimfold::parse_algorithm(name)) {
    return vortle::brimfold::format::family_of_tag(a->tag_byte());
  }
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (name == "zlib") return Family::Zlib;
  if (name == "lzvn") return Family::Lzvn;
  if (name == "lzfse") return Family::Lzfse;
  if (name == "lzbitmap") return Family::Lzbitmap;
  if (name == "lz4") return Family::Lz4;
  if (name == "stored") return Family::Stored;
  return std::nullopt;
}

int run(const std::vector<std::string>& args) {
  namespace p = vortle::platform;
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: vtool decode FAMILY IN OUT\n");
    return 2;
  }
  const auto family = family_named(args[0]);
  if (!family) {
    std::fprintf(stderr, "vtool decode: unknown family %s\n", args[0].c_str());
    return 2;
  }
  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vtool decode: cannot read %s\n", args[1].c_str());
    return 1;
  }
  std::vector<std::uint8_t> src;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) src.insert(src.end(), buf, buf + in.gcount());
  // A read that fails ends the loop as the end of the file would.
  if (in.bad()) {
    std::fprintf(stderr, "vtool decode: cannot read %s\n", args[1].c_str());
    return 1;
  }
  std::vector<std::uint8_t> out;
  const std::uint8_t marker = vortle::brimfold::format::family_raw_marker(*family);
  if (!src.empty() && src[0] == marker) {
    out.assign(src.begin() + 1, src.end());
  } else {
    p::DecodeFn fn = nullptr;
    switch (*family) {
      case Family::Zlib:
        fn = p::decode_zlib;
        break;
      case Family::Lzvn:
        fn = p::decode_lzvn;
        break;
      case Family::Lzfse:
        fn = p::decode_lzfse;
        break;
      case Family::Lzbitmap:
        fn = p::decode_lzbitmap;
        break;
      case Family::Lz4:
        fn = p::decode_lz4_framed;
        break;
      case Family::Stored:
        break;
    }
    if (fn == nullptr) {
      std::fprintf(stderr, "vtool decode: a stored chunk must start with 0xCC\n");
      return 1;
    }
    // Room for any chunk or inline payload and more, so that an over-long stream is seen.
    out.resize(16u << 20);
    const auto n = fn(src, out);
    if (!n) {
      std::fprintf(stderr, "vtool decode: %s does not decode\n", args[1].c_str());
      return 1;
    }
    out.resize(*n);
  }
  std::ofstream o(args[2], std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  if (!o) {
    std::fprintf(stderr, "vtool decode: cannot write %s\n", args[2].c_str());
    return 1;
  }
  std::printf("%zu -> %zu bytes\n", src.size(), out.size());
  return 0;
}

vtool::Register r("decode", {"decode FAMILY IN OUT", run});

}  // namespace
