// A file system of its own for a test: a sparse image on a loop device, mounted in a private
// folder (root only), and what a power cut would leave of it: the device read past every cache,
// repaired and mounted. Undone however the test ends.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/shell_run.h"

namespace test_support {

namespace loop_detail {
inline bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string output_of(const std::string& cmd) { return trimmed(run_shell(cmd).output); }

}  // namespace loop_detail

// `type` is "ext4", "ext4-nojournal" (an ext4 made without a journal, as ext2 is) or "xfs";
// `mount_options` are given to the mount of the volume.
class LoopVolume {
 public:
  LoopVolume(const std::string& type, const std::string& mount_options) : type_(type) {
    char tmpl[] = "/var/tmp/vortle-powercut-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    image_ = dir_ + "/image";
    mnt_ = dir_ + "/mnt";
    copy_mnt_ = dir_ + "/copy-mnt";
    ::mkdir(mnt_.c_str(), 0755);
    ::mkdir(copy_mnt_.c_str(), 0755);
    const std::string mkfs = type == "xfs"              ? "mkfs.xfs -q -f "
                             : type == "ext4-nojournal" ? "mkfs.ext4 -q -F -I 256 -O ^has_journal "
                                                        : "mkfs.ext4 -q -F -I 256 ";
    const std::string fs_type = type == "xfs" ? "xfs" : "ext4";
    if (!loop_detail::run("truncate -s 320M " + image_) || !loop_detail::run(mkfs + image_)) {
      why_ = "mkfs." + fs_type + " failed";
      return;
    }
    loop_ = loop_detail::output_of("losetup -f --show " + image_ + " 2>/dev/null");
    if (loop_.empty()) {
      why_ = "no loop device can be made here";
      return;
    }
    if (::mount(loop_.c_str(), mnt_.c_str(), fs_type.c_str(), 0,
                mount_options.empty() ? nullptr : mount_options.c_str()) != 0) {
      why_ = "cannot mount the image";
      return;
    }
    mounted_ = true;
  }
  ~LoopVolume() {
    unmount_copy();
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!loop_.empty()) loop_detail::run("losetup -d " + loop_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string operator/(const std::string& name) const { return mnt_ + "/" + name; }
  std::string in_copy(const std::string& name) const { return copy_mnt_ + "/" + name; }
  void sync() const {
    const int fd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::syncfs(fd);
    ::close(fd);
  }

  // What the disk holds now, as a power cut would leave it: the device read past every cache,
  // repaired and mounted read-only. Answers what went wrong, empty when the copy is mounted.
  //
  // The copy is read while the kernel's own threads may still write the volume (its log, its
  // metadata), so unlike a power cut it is not one instant: a log read half before and half
  // after such a write may not replay. A copy that cannot be repaired is taken again, a moment
  // later, which only gives the disk more time and so proves no less.
  std::string cut_power() {
    std::string wrong;
    for (int attempt = 0; attempt < 4; ++attempt) {
      wrong = copy_device();
      if (!wrong.empty()) return wrong;
      wrong = repair_and_mount_copy();
      if (wrong.empty()) return "";
      std::fprintf(stderr, "copy %d of the device: %s; taking another\n", attempt + 1,
                   wrong.c_str());
    }
    return wrong;
  }

 private:
  // Each copy has a name of its own: a loop device that still holds the last one while it is let
  // go must not be taken for this one, nor its cached blocks read as this one's.
  std::string copy_path() const { return dir_ + "/copy-" + std::to_string(copies_); }

  std::string copy_device() {
    unmount_copy();
    std::error_code ec;
    std::filesystem::remove(copy_path(), ec);
    ++copies_;
    const int in = ::open(loop_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (in < 0) return "cannot open the device without its cache";
    const int out = ::open(copy_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    constexpr std::size_t kChunk = 1 << 20;
    void* raw = nullptr;
    if (out < 0 || ::posix_memalign(&raw, 4096, kChunk) != 0) {
      ::close(in);
      if (out >= 0) ::close(out);
      return "cannot make the copy";
    }
    std::unique_ptr<void, decltype(&std::free)> buf(raw, &std::free);
    std::string wrong;
    // Chunks of zeros stay holes: the copy is taken sooner, so it is nearer one instant.
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::read(in, buf.get(), kChunk);
      if (n < 0) {
        wrong = std::string("reading the device: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      const auto* bytes = static_cast<const unsigned char*>(buf.get());
      const bool zeros = bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0;
      if (!zeros && ::pwrite(out, bytes, static_cast<std::size_t>(n), at) != n) {
        wrong = "writing the copy";
        break;
      }
      at += n;
    }
    if (wrong.empty() && ::ftruncate(out, at) != 0) wrong = "writing the copy";
    ::close(in);
    ::close(out);
    return wrong;
  }

  std::string repair_and_mount_copy() {
    const std::string copy = copy_path();
    ShellRun mount;
    if (type_ == "xfs") {
      // XFS replays its log at mount: the copy is mounted writable once for that (with a UUID of
      // its own, the volume's being mounted), then read.
      mount = run_shell("mount -o loop,nouuid " + copy + " " + copy_mnt_ + " 2>&1");
    } else {
      // e2fsck: 0 clean, 1 and 2 repaired; anything else is a file system it could not mend.
      const ShellRun fsck = run_shell("e2fsck -fy " + copy + " 2>&1");
      if (fsck.status < 0 || fsck.status > 2) return "e2fsck could not repair: " + fsck.output;
      // Writable, as XFS's, so that a test can go on as the next start would (its sweeps).
      mount = run_shell("mount -o loop " + copy + " " + copy_mnt_ + " 2>&1");
    }
    if (mount.status != 0) return "cannot mount the copy: " + trimmed(mount.output);
    copy_mounted_ = true;
    return "";
  }

  void unmount_copy() {
    if (copy_mounted_ && ::umount2(copy_mnt_.c_str(), 0) != 0)
      ::umount2(copy_mnt_.c_str(), MNT_DETACH);
    copy_mounted_ = false;
  }
  std::string type_, dir_, image_, mnt_, copy_mnt_, loop_, why_;
  bool mounted_ = false;
  bool copy_mounted_ = false;
  int copies_ = 0;
};

}  // namespace test_support
