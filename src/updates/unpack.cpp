#include "updates/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace vortle::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// True when the relative `name` stays inside its folder: no root, no "..".
bool contained(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory())
    return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

// A symbolic link must name a place inside the archive's own folder. Any ".." is refused: through
// another link it could climb higher than it seems.
bool link_contained(const fs::path& target) {
  return contained(target.lexically_normal()) && contained(target);
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fs::path& archive_file,
                                                const fs::path& dest) {
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                              archive_write_free);
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  // libarchive's own guards as a second line behind the checks below (names are checked, then
  // made absolute under `dest`, so its absolute-path guard cannot be used).
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), archive_file.c_str(), kReadBlock) != ARCHIVE_OK) {
    return std::unexpected(std::string("The update archive cannot be read: ") +
                           archive_error_string(in.get()));
  }
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return std::unexpected(std::string("The update archive is damaged: ") +
                             archive_error_string(in.get()));
    }
    const char* raw = archive_entry_pathname(entry);
    fs::path name = raw != nullptr ? fs::path(raw).lexically_normal() : fs::path();
    if (name == "." || name == "./") continue;
    if (!contained(name)) {
      return std::unexpected("The update archive holds an entry outside its folder: " +
                             std::string(raw ? raw : ""));
    }
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected("The update archive holds a special file: " + name.string());
    }
    if (const char* target = archive_entry_symlink(entry);
        target != nullptr && !link_contained(target)) {
      return std::unexpected("The update archive holds a link leading outside its folder: " +
                             name.string());
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      fs::path h = fs::path(hard).lexically_normal();
      if (!contained(h)) {
        return std::unexpected("The update archive holds a link leading outside its folder: " +
                               name.string());
      }
      archive_entry_set_hardlink(entry, (dest / h).c_str());
    }
    archive_entry_set_pathname(entry, (dest / name).c_str());
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(std::string("The update could not be unpacked: ") +
                             archive_error_string(out.get()));
    }
    const void* block;
    size_t size;
    la_int64_t offset;
    while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(std::string("The update could not be unpacked: ") +
                               archive_error_string(out.get()));
      }
    }
    if (rc != ARCHIVE_EOF) {
      return std::unexpected(std::string("The update archive is damaged: ") +
                             archive_error_string(in.get()));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(std::string("The update could not be unpacked: ") +
                             archive_error_string(out.get()));
    }
    ++entries;
  }
  if (entries == 0) return std::unexpected("The update archive is empty");
  return {};
}

}  // namespace vortle::updates
