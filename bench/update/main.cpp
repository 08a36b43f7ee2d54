// Update download benchmark: one archive of --size MiB from the loopback HTTPS host of the update
// tests, fetched by the `curl` command line and by the updater, run alternately after one untimed
// run of each (warm caches), medians of wall time and their ratio to curl's.
//
//   bench/update [--size MiB] [--runs N] [--work DIR]
//
// Rows: `curl -o` into a file; the updater's download into a file (http_get with a sink, as
// download_and_install streams it); the earlier way, the whole body into memory; and the whole
// install (the download with its signature checked as it arrives, unpacking, the checks and the
// swap).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../../tests/updates/update_server.h"
#include "bench_util.h"
#include "updates/http.h"
#include "updates/updater.h"
#include "updates/window_module_file.h"

namespace {

namespace fs = std::filesystem;
namespace up = vortle::updates;
namespace vt = vortle::test;

struct Args {
  std::uint64_t size_mib = 256;
  int runs = 5;
  fs::path work = "/var/tmp/vortle-update-bench";
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string o = argv[i];
    if (o == "--size") {
      a.size_mib = std::strtoull(bench::option_value(argc, argv, i).c_str(), nullptr, 10);
    } else if (o == "--runs") {
      a.runs = std::atoi(bench::option_value(argc, argv, i).c_str());
    } else if (o == "--work") {
      a.work = bench::option_value(argc, argv, i);
    } else {
      std::fprintf(stderr, "usage: update [--size MiB] [--runs N] [--work DIR]\n");
      std::exit(2);
    }
  }
  return a;
}

// A script that can start (the updater refuses anything else), then incompressible bytes, so no
// layer can shrink them.
void write_random(const fs::path& p, std::uint64_t bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  const char head[] = "#!/bin/sh\nexit 0\n";
  std::fwrite(head, 1, sizeof head - 1, f);
  bytes -= sizeof head - 1;
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    std::size_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    std::fwrite(block.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  const std::uint64_t bytes = args.size_mib << 20;
  fs::remove_all(args.work);
  fs::create_directories(args.work / "www/dl");
  fs::create_directories(args.work / "install");
  vt::TestPki pki(args.work / "pki");
  vt::MinisignPair key(args.work, "bench");
  // The archive holds one program of the payload's size and a small stand-in for its window
  // module, which an install of a single-file program requires; tar without compression, so its
  // size is about the payload's.
  fs::path src = args.work / "src";
  fs::create_directories(src);
  write_random(src / "vortle", bytes);
  fs::permissions(src / "vortle", fs::perms(0755));
  const std::string module = up::window_module_file_name("1.0.4");
  vt::write_text(src / module, "module\n");
  const fs::path archive = args.work / "www/dl/vortle.tar";
  vt::run_command("tar -C '" + src.string() + "' -cf '" + archive.string() + "' vortle " + module);
  fs::remove_all(src);
  const std::string signature = key.sign(archive, "vortle 1.0.4 linux-x86_64");
  vt::HttpsServer server(args.work / "www", pki, args.work);
  const std::string url = server.url("/dl/vortle.tar");
  const fs::path out = args.work / "out";
  const fs::path program = args.work / "install/vortle";

  auto request = [&] {
    return up::HttpRequest{.url = url,
                           .headers = {{"Accept", "application/octet-stream"}},
                           .ca_file = pki.ca_cert.string(),
                           .max_bytes = 1ull << 32};
  };
  auto to_file = [&] {
    return [&] {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      up::BodySink sink = [fd](std::span<const char> piece) -> std::expected<void, std::string> {
        while (!piece.empty()) {
          ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n <= 0) return std::unexpected("write failed");
          piece = piece.subspan(static_cast<std::size_t>(n));
        }
        return {};
      };
      auto r = up::http_get(request(), sink);
      ::close(fd);
      if (!r || r->status != 200) fail("download failed: " + (r ? r->status_text : r.error()));
    };
  };
  struct Row {
    const char* name;
    std::function<void()> run;
    std::vector<double> times;
  };
  std::vector<Row> rows;
  auto add = [&](std::pair<const char*, std::function<void()>> row) {
    rows.push_back(Row{row.first, std::move(row.second), {}});
  };
  add({"curl -o FILE", [&] {
         vt::run_command("curl -sS --fail --cacert '" + pki.ca_cert.string() + "' -o '" +
                         out.string() + "' '" + url + "'");
       }});
  add({"updater, to a file", to_file()});
  add({"updater, into memory", [&] {
         auto r = up::http_get(request());
         if (!r || r->body.size() != fs::file_size(archive)) fail("download failed");
       }});
  add({"whole install", [&] {
         vt::write_text(program, "old\n");
         auto u = up::Updater::create({.endpoints = {"https://127.0.0.1/unused"},
                                       .pubkey = key.pub_base64(),
                                       .ca_file = pki.ca_cert.string(),
                                       .current_version = "1.0.3",
                                       .install_path = program,
                                       .max_download = 1ull << 32});
         if (!u) fail(u.error());
         up::AvailableUpdate update;
         update.version = "1.0.4";
         update.current_version = "1.0.3";
         update.url = url;
         update.signature = signature;
         if (auto r = u->download_and_install(update); !r) fail(r.error().text);
       }});
  for (auto& r : rows) r.run();  // untimed
  for (int i = 0; i < args.runs; ++i) {
    for (auto& r : rows) {
      auto t0 = bench::Clock::now();
      r.run();
      r.times.push_back(bench::seconds_since(t0));
    }
  }
  const double curl = median(rows[0].times);
  std::printf("%llu MiB over loopback HTTPS, %d runs, medians\n\n",
              static_cast<unsigned long long>(args.size_mib), args.runs);
  std::printf("%-38s %10s %10s %10s\n", "row", "wall s", "MB/s", "x curl");
  for (const auto& r : rows) {
    const double t = median(r.times);
    std::printf("%-38s %10.3f %10.1f %10.2f\n", r.name, t, bytes / 1e6 / t, t / curl);
  }
  fs::remove_all(args.work);
  return 0;
}
