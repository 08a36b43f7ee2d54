#include "updates/updater.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "platform/unique_fd.h"
#include "updates/http.h"
#include "updates/minisign.h"
#include "updates/runnable.h"
#include "updates/semver.h"
#include "updates/staging.h"
#include "updates/unpack.h"

namespace vortle::updates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadManifest = "Could not fetch a valid release JSON from the remote";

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
    return std::unexpected("The update's signature is for version " + version +
                           ", which is not newer than the running version " + running);
  }
  std::string shown = comment.substr(0, 120);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return std::unexpected("The update's signature names \"" + shown + "\" where \"" + expected +
                         "\" is required: it was not signed for this release");
}

// Puts the one top-level entry of `staging` in place of `target` with one rename.
std::expected<void, std::string> swap_into_place(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  std::vector<fs::path> top;
  for (const auto& e : fs::directory_iterator(staging, ec)) top.push_back(e.path());
  if (ec || top.size() != 1)
    return std::unexpected("The update archive must hold exactly one program or bundle");
  const fs::path& fresh = top[0];
  struct stat fresh_st {
  }, target_st{};
  if (::lstat(fresh.c_str(), &fresh_st) != 0)
    return std::unexpected("The unpacked update cannot be read");
  if (auto ok = can_start(fresh); !ok) return ok;
  bool target_exists = ::lstat(target.c_str(), &target_st) == 0;
  if (!target_exists || (S_ISREG(fresh_st.st_mode) && S_ISREG(target_st.st_mode))) {
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
      return std::unexpected("The update could not be moved into place: " +
                             std::string(std::strerror(errno)));
    }
    return {};
  }
  if (S_ISDIR(fresh_st.st_mode) && S_ISDIR(target_st.st_mode)) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return std::unexpected("The update could not be moved into place: " +
                             std::string(std::strerror(errno)));
    }
    return {};  // the old bundle now sits in the staging folder, which is removed
  }
  return std::unexpected("The update does not match the installed program's kind (file or folder)");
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

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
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
        .deadline = config_.check_deadline};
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

std::expected<void, UpdateError> Updater::download_and_install(
    const AvailableUpdate& update) const {
  auto other = [](std::string text) {
    return std::unexpected(UpdateError{UpdateError::Kind::other, std::move(text)});
  };
  auto version = parse_semver(update.version);
  auto current = parse_semver(config_.current_version);
  if (!version || !current || compare_semver(*version, *current) <= 0) {
    return other("The update " + update.version + " is not newer than the running version " +
                 config_.current_version);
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
    // Each piece goes to the file as it arrives: memory stays flat whatever the size.
    const BodySink sink = [&](std::span<const char> piece) -> std::expected<void, std::string> {
      if (verifier) {
        verifier->update(
            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      }
      while (!piece.empty()) {
        const ssize_t n = ::write(out.fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          return std::unexpected("The update could not be written beside " + target.string() +
                                 ": " + std::strerror(errno));
        }
        piece = piece.subspan(static_cast<std::size_t>(n));
      }
      return {};
    };
    HttpRequest req{.url = update.url,
                    .headers = {{"Accept", "application/octet-stream"}},
                    .ca_file = config_.ca_file,
                    .max_bytes = config_.max_download,
                    .connect_timeout = config_.connect_timeout,
                    .stall_timeout = config_.stall_timeout,
                    .low_speed_bytes = config_.low_speed_bytes,
                    .low_speed_time = config_.low_speed_time};
    auto resp = http_get(req, sink);
    if (!resp) return other(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return other("Download request failed with status: " + resp->status_text);
    }
  }
  if (!verifier) return std::unexpected(UpdateError{UpdateError::Kind::signature, unverifiable});
  auto comment = verifier->finish();
  if (!comment) return std::unexpected(UpdateError{UpdateError::Kind::signature, comment.error()});
  if (auto ok = check_signed_release(*comment, update.version, config_.target + "-" + config_.arch,
                                     config_.current_version);
      !ok) {
    return other(ok.error());
  }
  const fs::path unpacked = staging->path() / "unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0) {
    return other("The update could not be staged beside " + target.string() + ": " +
                 std::strerror(errno));
  }
  if (auto ok = unpack_archive(archive, unpacked, config_.unpack_limits); !ok)
    return other(ok.error());
  if (!staging->begin_move()) return other("The update was stopped");
  auto swapped = swap_into_place(unpacked, target);
  staging->end_move();
  if (!swapped) return other(swapped.error());
  return {};
}

}  // namespace vortle::updates
