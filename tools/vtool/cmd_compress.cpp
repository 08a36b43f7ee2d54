// vtool compress PATH... [--level N] [--min-size N] [--min-age S] [--recompress]
// Compresses each path in-process with the engine and prints one JSON line per outcome or error.
// Exits 1 when a path failed or its verification caught a bad compression.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brimfold/src/engine.h"
#include "brimfold/src/records.h"
#include "cmd_paths.h"
#include "command.h"
#include "lib/app/stop_signals.h"

namespace {

using namespace vortle::brimfold;

using vtool::absolute_text;

nlohmann::json outcome_json(const std::string& path, const CompressOutcome& o) {
  nlohmann::json j{{"path", path}};
  if (auto* c = o.get_if<CompressOutcome::Compressed>()) {
    j["outcome"] = "compressed";
    j["logicalSize"] = c->logical_size;
    j["originalSize"] = c->original_size;
    j["compressedSize"] = c->compressed_size;
  } else if (auto* u = o.get_if<CompressOutcome::Unchanged>()) {
    j["outcome"] = "unchanged";
    j["logicalSize"] = u->logical_size;
    j["originalSize"] = u->original_size;
    j["reason"] = std::string(to_text(u->reason));
  } else if (auto* v = o.get_if<CompressOutcome::VerifyFailed>()) {
    j["outcome"] = "verifyFailed";
    j["algo"] = v->algo;
    j["logicalSize"] = v->logical_size;
  } else {
    j["outcome"] = "cancelled";
  }
  return j;
}

int run(const std::vector<std::string>& args) {
  unsigned level = 9;
  bool recompress = false;
  std::optional<std::uint64_t> min_size;
  std::optional<std::uint64_t> min_age;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::uint64_t {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "vtool compress: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::strtoull(args[++i].c_str(), nullptr, 10);
    };
    if (a == "--level") {
      level = static_cast<unsigned>(value());
    } else if (a == "--min-size") {
      min_size = value();
    } else if (a == "--min-age") {
      min_age = value();
    } else if (a == "--recompress") {
      recompress = true;
    } else {
      paths.push_back(absolute_text(a));
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr,
                 "usage: vtool compress PATH... [--level N] [--min-size N] "
                 "[--min-age S] [--recompress]\n");
    return 2;
  }
  EngineOptions options =
      level_options(static_cast<std::uint8_t>(level > 255 ? 255 : level), recompress);
  if (min_size) options.min_size = *min_size;
  if (min_age) options.min_age = Duration{*min_age, 0};
  int status = 0;
  // A stop signal cancels the file in hand, which takes its staged clone with it, and no further
  // file starts; the command then ends as the signal would have ended it.
  FileProgress stopper;
  vortle::app::StopSignals stop([&](int) { stopper.cancelled.store(true); });
  for (const std::string& p : paths) {
    if (stop.received() != 0) break;
    FileProgress progress;
    progress.shared = &stopper;
    auto r = compress_path(p, options, &progress);
    nlohmann::json j;
    if (r) {
      j = outcome_json(p, *r);
      if (r->get_if<CompressOutcome::VerifyFailed>() != nullptr) status = 1;
    } else {
      status = 1;
      j = {{"path", p},
           {"error",
            {{"kind", r.error().kind == FileOpError::Kind::NoSpace ? "noSpace" : "other"},
             {"message", r.error().message}}}};
    }
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  std::fflush(stdout);
  return stop.finish(status);
}

vtool::Register r("compress",
                  {"compress PATH... [--level N] [--min-size N] [--min-age S] [--recompress]",
                   run});

}  // namespace
