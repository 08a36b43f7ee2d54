// vtool image jxl|jpeg|restore PATH [--level N] [--effort N]
// Runs one conversion to JPEG XL (jxl), one JPEG re-encoding (jpeg) or one restore of a converted
// file (restore) on PATH with the located tools and prints the outcome as one JSON line.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd_paths.h"
#include "command.h"
#include "images/convert.h"
#include "images/reencode.h"
#include "images/tools.h"

namespace {

using namespace vortle::images;

int usage() {
  std::fprintf(stderr, "usage: vtool image jxl|jpeg|restore PATH [--level N] [--effort N]\n");
  return 2;
}

// A decimal number of at most 255; none for anything else.
std::optional<unsigned> small_number(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned v = static_cast<unsigned>(std::stoul(text));
  if (v > 255) return std::nullopt;
  return v;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() % 2 != 0) return usage();
  const std::string& mode = args[0];
  // The branches decide by the folders above the file, so they are given the whole path.
  const std::string path = vtool::absolute_text(args[1]);
  unsigned level = 9, effort = 7;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    const auto v = small_number(args[i + 1]);
    if (!v) {
      std::fprintf(stderr, "vtool image: invalid %s: %s\n", args[i].c_str(), args[i + 1].c_str());
      return 2;
    }
    if (args[i] == "--level") {
      level = *v;
    } else if (args[i] == "--effort") {
      effort = *v;
    } else {
      return usage();
    }
  }
  const ToolLocations where = default_tool_locations();
  auto need = [&](const char* name) { return locate_tool(where, name); };
  ImageOutcome out;
  if (mode == "jxl") {
    auto cjxl = need("cjxl");
    auto djxl = need("djxl");
    if (!cjxl || !djxl) {
      out = ImageOutcome::failure(!cjxl ? cjxl.error() : djxl.error());
    } else {
      out = convert_to_jxl(path, *cjxl, *djxl, static_cast<std::uint8_t>(effort));
    }
  } else if (mode == "jpeg") {
    auto jpegtran = need("jpegtran");
    out = jpegtran ? reencode_jpeg(path, *jpegtran, static_cast<std::uint8_t>(level))
                   : ImageOutcome::failure(jpegtran.error());
  } else if (mode == "restore") {
    auto djxl = need("djxl");
    out = djxl ? restore_from_jxl(path, *djxl) : ImageOutcome::failure(djxl.error());
  } else {
    return usage();
  }
  std::printf("%s\n", image_outcome_json(out).c_str());
  return out.kind == ImageOutcome::Kind::Failure ? 1 : 0;
}

static vtool::Register r("image", {"image jxl|jpeg|restore PATH [--level N] [--effort N]", run});

}  // namespace
