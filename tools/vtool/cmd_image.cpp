// vtool image jxl|jpeg|restore PATH [--level N] [--effort N]
// Runs one conversion to JPEG XL (jxl), one JPEG re-encoding (jpeg) or one restore of a converted
// file (restore) on PATH with the located tools and prints the outcome as one JSON line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  const std::string& mode = args[0];
  const std::string& path = args[1];
  unsigned level = 9, effort = 7;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    const unsigned v = static_cast<unsigned>(std::strtoul(args[i + 1].c_str(), nullptr, 10));
    if (args[i] == "--level") {
      level = v > 255 ? 255 : v;
    } else if (args[i] == "--effort") {
      effort = v > 255 ? 255 : v;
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
