#include "updates/updater.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "platform/flush.h"
#include "platform/rename.h"
#include "platform/unique_fd.h"
#include "updates/http.h"
#include "updates/minisign.h"
#include "updates/runnable.h"
#include "updates/semver.h"
#include "updates/shown_text.h"
#include "updates/staging.h"
#include "updates/unpack.h"
#include "updates/window_module_file.h"

namespace vortle::updates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadManifest = "Could not fetch a valid release JSON from the remote";
// Longer than any version a release would carry; a manifest's longer one is refused unread.
constexpr std::size_t kMaxVersionLength = 128;

std::string fill(std::string url, const std::string& key, const std::string& value) {
  for (std::size_t p; (p = url.find(key)) != std::string::npos;) url.replace(p, key.size(), value);
  return url;
}

// Closes a file on every way out.
using Fd = platform::UniqueFd;

std::expected<std::optional<AvailableUpdate>, std::string> parse_manifest(
    const std::string& body, const UpdaterConfig& config) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") ||
      !doc["version"].is_string()) {
    return std::unexpected(std::string(kBadManifest));
  }
  if (doc["version"].get_ref<const std::string&>().size() > kMaxVersionLength) {
    return std::unexpected(std::string(kBadManifest) + ": the version is longer than " +
                           std::to_string(kMaxVersionLength) + " characters");
  }
  auto version = parse_semver(doc["version"].get<std::string>());
  auto current = parse_semver(config.current_version);
  if (!version || !current)
    return std::unexpected(std::string(kBadManifest) + ": the version is not a semantic version");
  if (compare_semver(*version, *current) <= 0) return std::optional<AvailableUpdate>{};
  const std::string platform = config.target + "-" + config.arch;
  const auto& platforms = doc.value("platforms", nlohmann::json::object());
  if (!platforms.is_object() || !platforms.contains(platform) || !platforms[platform].is_object() ||
      !platforms[platform].contains("url") || !platforms[platform]["url"].is_string() ||
      !platforms[platform].contains("signature") || !platforms[platform]["signature"].is_string()) {
    return std::unexpected("The update manifest has no release for the platform " + platform);
  }
  AvailableUpdate u;
  u.version = doc["version"].get<std::string>();
  u.current_version = config.current_version;
  if (doc.contains("notes") && doc["notes"].is_string()) u.notes = doc["notes"].get<std::string>();
  if (doc.contains("pub_date") && doc["pub_date"].is_string())
    u.pub_date = doc["pub_date"].get<std::string>();
  u.url = platforms[platform]["url"].get<std::string>();
  u.signature = platforms[platform]["signature"].get<std::string>();
  return std::optional<AvailableUpdate>{std::move(u)};
}

// The signed trusted comment must name exactly this release: "vortle VERSION TARGET-ARCH", with
// the manifest's version, newer than the running one. Otherwise a host could serve any older
// release that was once signed, under a manifest naming a newer version.
std::expected<void, std::string> check_signed_release(const std::string& comment,
                                                      const std::string& version,
                                                      const std::string& platform,
                                                      const std::string& running) {
  const std::string expected = "vortle " + version + " " + platform;
  if (comment == expected) {
    auto signed_version = parse_semver(version);
    auto current = parse_semver(running);
    if (signed_version && current && compare_semver(*signed_version, *current) > 0) return {};
    return std::unexpected("The update's signature is for version " + shown_text(version) +
                           ", which is not newer than the running version " + running);
  }
  return std::unexpected("The update's signature names \"" + shown_text(comment) + "\" where \"" +
                         shown_text(expected) +
                         "\" is required: it was not signed for this release");
}

// Flushes the open file `fd` to the disk, again when a signal interrupts the wait (a test's
// stand-in too).
std::expected<void, std::string> flush_fd(const UpdaterConfig& config, int fd) {
  if (!config.sync_file) {
    if (const platform::Status r = platform::full_fsync(fd); !r)
      return std::unexpected(std::string(std::strerror(r.error())));
    return {};
  }
  for (;;) {
    if (config.sync_file(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::expected<void, std::string> flush_at(const UpdaterConfig& config, const fs::path& path,
                                          bool folder) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0))};
  if (fd.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return flush_fd(config, fd.fd);
}

// Flushes the unpacked program: the file, or every file and folder of a bundle (each folder after
// what it holds). Links carry nothing of their own to flush beyond their folder's entry.
std::expected<void, std::string> flush_tree(const UpdaterConfig& config, const fs::path& fresh) {
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISREG(st.st_mode)) return flush_at(config, fresh, false);
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  std::vector<fs::path> folders{fresh};
  for (fs::recursive_directory_iterator it(fresh, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    if (S_ISREG(entry.st_mode)) {
      if (auto ok = flush_at(config, it->path(), false); !ok) return ok;
    } else if (S_ISDIR(entry.st_mode)) {
      folders.push_back(it->path());
    }
  }
  if (ec) return std::unexpected(ec.message());
  // Deepest first: a folder's entries are on the disk before the folder that names it.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    if (auto ok = flush_at(config, *f, true); !ok) return ok;
  }
  return {};
}

std::string not_flushed(const std::string& why) {
  return "The update could not be written to the disk: " + why;
}

// What an archive unpacked to: the new program (a file or a bundle folder) and, beside a
// single-file program, its window module.
struct Unpacked {
  fs::path program;
  fs::path module;  // empty for a bundle, which holds its module inside
};

// Finds the program and the module in `staging`. A bundle comes alone; a single-file program
// comes with a regular file named for the window module of `version` and no other module: the
// new program would not start its window with the old module beside it, which is of another
// version. The program is judged first, as it always was.
std::expected<Unpacked, std::string> find_unpacked(const fs::path& staging, const fs::path& target,
                                                   const std::string& version) {
  std::error_code ec;
  std::vector<fs::path> programs, modules;
  for (const auto& e : fs::directory_iterator(staging, ec)) {
    (window_module_version_of(e.path().filename().string()) ? modules : programs)
        .push_back(e.path());
  }
  const auto one_program = [] {
    return std::unexpected(
        std::string("The update archive must hold exactly one program or bundle"));
  };
  if (ec || programs.size() != 1) return one_program();
  Unpacked found{programs[0], {}};
  struct stat fresh_st {
  }, target_st{};
  if (::lstat(found.program.c_str(), &fresh_st) != 0)
    return std::unexpected("The unpacked update cannot be read");
  if (auto ok = can_start(found.program); !ok) return std::unexpected(ok.error());
  const bool target_exists = ::lstat(target.c_str(), &target_st) == 0;
  if (target_exists && !(S_ISREG(fresh_st.st_mode) && S_ISREG(target_st.st_mode)) &&
      !(S_ISDIR(fresh_st.st_mode) && S_ISDIR(target_st.st_mode))) {
    return std::unexpected(
        "The update does not match the installed program's kind (file or folder)");
  }
  if (S_ISDIR(fresh_st.st_mode)) {
    if (!modules.empty()) return one_program();
    return found;
  }
  const std::string name = window_module_file_name(version);
  for (const fs::path& m : modules) {
    if (m.filename() != name) {
      return std::unexpected("The update's window module " + shown_text(m.filename().string()) +
                             " is not the one of version " + shown_text(version) + " (" +
                             shown_text(name) + ")");
    }
  }
  if (modules.empty()) {
    return std::unexpected("The update archive holds no window module " + shown_text(name) +
                           " beside its program: the new program's window could not start");
  }
  struct stat module_st {};
  if (::lstat(modules[0].c_str(), &module_st) != 0 || !S_ISREG(module_st.st_mode)) {
    return std::unexpected("The update's window module is not a regular file: " + shown_text(name));
  }
  found.module = modules[0];
  return found;
}

// Puts the unpacked program in place of `target`, a single file's window module beside it first
// (under its own name, which the running program's module does not have, so nothing running is
// disturbed): the module is flushed, moved into the folder and the folder flushed. Then the new
// program is flushed, trades places with the old one (which stays in the staging folder, removed
// with it) and the folder is flushed, so "installed" means on the disk. When that fails the two
// trade back and the old program stays; the new module, of no use to it, is removed again.
// Whether the regular files at `a` and `b` hold the same bytes; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  Fd fa{::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  Fd fb{::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat sa {
  }, sb{};
  if (fa.fd < 0 || fb.fd < 0 || ::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0 ||
      !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
    return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (off_t at = 0; at < sa.st_size;) {
    const ssize_t na = ::pread(fa.fd, ba.data(), ba.size(), at);
    if (na < 0 && errno == EINTR) continue;
    if (na <= 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(na)) {
      const ssize_t nb = ::pread(fb.fd, bb.data() + got, static_cast<std::size_t>(na) - got,
                                 at + static_cast<off_t>(got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += static_cast<std::size_t>(nb);
    }
    if (std::memcmp(ba.data(), bb.data(), got) != 0) return false;
    at += na;
  }
  return true;
}

std::expected<void, std::string> swap_into_place(const UpdaterConfig& config,
                                                 const Unpacked& unpacked, const fs::path& target) {
  const fs::path& fresh = unpacked.program;
  struct stat fresh_st {
  }, target_st{};
  if (::lstat(fresh.c_str(), &fresh_st) != 0)
    return std::unexpected("The unpacked update cannot be read");
  const bool target_exists = ::lstat(target.c_str(), &target_st) == 0;
  auto moved = [](int err) {
    return std::unexpected("The update could not be moved into place: " +
                           std::string(std::strerror(err)));
  };
  fs::path module_placed;
  if (!unpacked.module.empty()) {
    if (auto ok = flush_at(config, unpacked.module, false); !ok)
      return std::unexpected(not_flushed(ok.error()));
    const fs::path place = target.parent_path() / unpacked.module.filename();
    // Never over a file already there, which a failure below would then remove: the same module
    // (left by an install killed after placing it) is kept as it is, another one is not ours.
    platform::Status r =
        platform::renamex_np(unpacked.module.c_str(), place.c_str(), platform::RENAME_EXCL);
    struct stat there {};
    if (!r && r.error() == EINVAL) {
      // A file system that cannot refuse to replace: looked at first, then renamed.
      if (::lstat(place.c_str(), &there) == 0) {
        r = std::unexpected(EEXIST);
      } else if (::rename(unpacked.module.c_str(), place.c_str()) == 0) {
        r = {};
      } else {
        r = platform::last_error();
      }
    }
    if (r) {
      module_placed = place;
    } else if (r.error() != EEXIST) {
      return moved(r.error());
    } else if (!same_bytes(unpacked.module, place)) {
      return std::unexpected("The update's window module cannot be placed: another " +
                             place.string() + " is already beside the program");
    }
  }
  // Every failure from here on takes the new module out again.
  auto fail = [&](std::string why) {
    if (!module_placed.empty()) ::unlink(module_placed.c_str());
    return std::unexpected(std::move(why));
  };
  if (!module_placed.empty()) {
    if (auto ok = flush_at(config, target.parent_path(), true); !ok)
      return fail(not_flushed(ok.error()));
  }
  if (auto ok = flush_tree(config, fresh); !ok) return fail(not_flushed(ok.error()));
  const std::uint32_t how = target_exists ? platform::RENAME_SWAP : platform::RENAME_EXCL;
  bool exchanged = true;
  if (const platform::Status r = platform::renamex_np(fresh.c_str(), target.c_str(), how); !r) {
    // A file system that cannot exchange still replaces a file with one rename; the old program
    // then cannot come back if the flush after fails.
    if (r.error() != EINVAL || !S_ISREG(fresh_st.st_mode)) return fail(moved(r.error()).error());
    if (::rename(fresh.c_str(), target.c_str()) != 0) return fail(moved(errno).error());
    exchanged = false;
  }
  if (auto ok = flush_at(config, target.parent_path(), true); !ok) {
    // The new program stays in place with its module.
    if (!exchanged)
      return std::unexpected(not_flushed(ok.error()) + "; the new program stays in place");
    // Back as it was: the old program in its place, the new one in the staging folder.
    const platform::Status back =
        target_exists ? platform::renamex_np(fresh.c_str(), target.c_str(), platform::RENAME_SWAP)
        : ::rename(target.c_str(), fresh.c_str()) == 0 ? platform::Status{}
                                                       : platform::last_error();
    if (!back) {
      return std::unexpected(not_flushed(ok.error()) +
                             "; the new program stays in place: " + std::strerror(back.error()));
    }
    return fail(not_flushed(ok.error()));
  }
  return {};
}

}  // namespace

std::expected<Updater, std::string> Updater::create(UpdaterConfig config) {
  if (sodium_init() < 0)
    return std::unexpected("The updater could not start its signature library");
  if (config.placeholder_keys) {
    return std::unexpected("Updates are turned off in this version.");
  }
  if (config.endpoints.empty()) return std::unexpected("The updater has no endpoint configured");
  for (const auto& e : config.endpoints) {
    if (!e.starts_with("https://"))
      return std::unexpected("The update endpoint must be an https URL: " + e);
  }
  if (!parse_semver(config.current_version)) {
    return std::unexpected("The running version is not a semantic version: " +
                           config.current_version);
  }
  return Updater(std::move(config));
}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check(
    const std::atomic<bool>* stop) const {
  std::string last_error = kBadManifest;
  for (const auto& endpoint : config_.endpoints) {
    HttpRequest req{
        .url = fill(fill(endpoint, "{{target}}", config_.target), "{{arch}}", config_.arch),
        .headers = {{"Accept", "application/json"}},
        .ca_file = config_.ca_file,
        .max_bytes = 1u << 20,
        .connect_timeout = config_.connect_timeout,
        .stall_timeout = config_.stall_timeout,
        .low_speed_bytes = config_.low_speed_bytes,
        .low_speed_time = config_.low_speed_time,
        .deadline = config_.check_deadline,
        .same_host_redirects = true,
        .stop = stop};
    auto resp = http_get(req);
    if (!resp) {
      last_error = std::string(kBadManifest) + ": " + resp.error();
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last_error = std::string(kBadManifest) + ": the server answered " + resp->status_text;
      continue;
    }
    return parse_manifest(resp->body, config_);
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::signature_names_key(const AvailableUpdate& update) const {
  auto key = parse_minisign_key(config_.pubkey);
  if (!key) return std::unexpected(key.error());
  if (auto v = MinisignVerifier::start(update.signature, *key); !v)
    return std::unexpected(v.error());
  return {};
}

std::expected<void, UpdateError> Updater::download_and_install(const AvailableUpdate& update,
                                                               InstallControl* control) const {
  const auto cancelled = [&] { return control != nullptr && control->cancel.load(); };
  // A step that fails once a cancel has come failed because of it.
  auto other = [&](std::string text) {
    if (cancelled())
      return std::unexpected(UpdateError{UpdateError::Kind::cancelled, kUpdateCancelled});
    return std::unexpected(UpdateError{UpdateError::Kind::other, std::move(text)});
  };
  auto report = [&](InstallProgress::Phase phase, std::uint64_t received, std::int64_t total) {
    if (control != nullptr && control->on_progress) control->on_progress({phase, received, total});
  };
  auto version = parse_semver(update.version);
  auto current = parse_semver(config_.current_version);
  if (!version || !current || compare_semver(*version, *current) <= 0) {
    return other("The update " + shown_text(update.version) +
                 " is not newer than the running version " + config_.current_version);
  }
  if (!update.url.starts_with("https://"))
    return other("The update's download location must be an https URL");
  const fs::path target = config_.install_path;
  if (target.empty()) return other("The installed program's location is not known");
  // Staged beside the program: on its file system, so the new one moves in with a rename.
  auto staging = Staging::create(target.parent_path());
  if (!staging) {
    return other("The update could not be staged beside " + target.string() + ": " +
                 staging.error());
  }
  // The signature is checked over the bytes as they arrive, sparing a second pass over the file.
  // A signature that cannot be checked at all is reported only after the download, as a
  // signature failure, so a download's own failure keeps its place before it.
  std::optional<MinisignVerifier> verifier;
  std::string unverifiable;
  if (auto key = parse_minisign_key(config_.pubkey); !key) {
    unverifiable = key.error();
  } else if (auto v = MinisignVerifier::start(update.signature, *key); !v) {
    unverifiable = v.error();
  } else {
    verifier.emplace(std::move(*v));
  }
  const fs::path archive = staging->path() / "archive";
  {
    Fd out{::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) {
      return other("The update could not be staged beside " + target.string() + ": " +
                   std::strerror(errno));
    }
    std::uint64_t received = 0, reported = 0, step = 1 << 20;
    std::int64_t total = -1;
    report(InstallProgress::Phase::downloading, 0, -1);
    // Each piece goes to the file as it arrives: memory stays flat whatever the size.
    const BodySink sink = [&](std::span<const char> piece) -> std::expected<void, std::string> {
      if (verifier) {
        verifier->update(
            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      }
      received += piece.size();
      while (!piece.empty()) {
        const ssize_t n = ::write(out.fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          return std::unexpected("The update could not be written beside " + target.string() +
                                 ": " + std::strerror(errno));
        }
        piece = piece.subspan(static_cast<std::size_t>(n));
      }
      // About two hundred reports for a whole download, none closer than 256 KiB apart.
      if (received - reported >= step) {
        reported = received;
        report(InstallProgress::Phase::downloading, received, total);
      }
      return {};
    };
    HttpRequest req{
        .url = update.url,
        .headers = {{"Accept", "application/octet-stream"}},
        .ca_file = config_.ca_file,
        .max_bytes = config_.max_download,
        .connect_timeout = config_.connect_timeout,
        .stall_timeout = config_.stall_timeout,
        .low_speed_bytes = config_.low_speed_bytes,
        .low_speed_time = config_.low_speed_time,
        .deadline = config_.download_margin,
        .deadline_rate = config_.download_rate,
        .stop = control != nullptr ? &control->cancel : nullptr,
        .on_length =
            [&](std::int64_t length) {
              total = length;
              if (length > 0)
                step = std::max<std::uint64_t>(static_cast<std::uint64_t>(length) / 200, 256 << 10);
              report(InstallProgress::Phase::downloading, received, total);
            },
    };
    auto failed = [&](std::string text) {
      auto e = other(std::move(text));
      if (e.error().kind == UpdateError::Kind::other) e.error().kind = UpdateError::Kind::download;
      return e;
    };
    auto resp = http_get(req, sink);
    if (!resp) return failed(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return failed("Download request failed with status: " + shown_text(resp->status_text));
    }
    report(InstallProgress::Phase::downloading, received, total);
  }
  if (!verifier) return std::unexpected(UpdateError{UpdateError::Kind::signature, unverifiable});
  auto comment = verifier->finish();
  if (!comment) return std::unexpected(UpdateError{UpdateError::Kind::signature, comment.error()});
  if (auto ok = check_signed_release(*comment, update.version, config_.target + "-" + config_.arch,
                                     config_.current_version);
      !ok) {
    return std::unexpected(UpdateError{UpdateError::Kind::release, ok.error()});
  }
  if (cancelled()) return other(kUpdateCancelled);
  report(InstallProgress::Phase::unpacking, 0, -1);
  const fs::path unpacked = staging->path() / "unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0) {
    return other("The update could not be staged beside " + target.string() + ": " +
                 std::strerror(errno));
  }
  if (auto ok = unpack_archive(archive, unpacked, config_.unpack_limits,
                               control != nullptr ? &control->cancel : nullptr);
      !ok)
    return other(ok.error());
  auto found = find_unpacked(unpacked, target, update.version);
  if (!found) return other(found.error());
  if (cancelled()) return other(kUpdateCancelled);
  // From here on the install goes to its end: a cancel no longer applies.
  report(InstallProgress::Phase::installing, 0, -1);
  if (!staging->begin_move()) return other("The update was stopped");
  auto swapped = swap_into_place(config_, *found, target);
  staging->end_move();
  if (!swapped) {
    return std::unexpected(UpdateError{UpdateError::Kind::other, std::move(swapped.error())});
  }
  return {};
}

}  // namespace vortle::updates
