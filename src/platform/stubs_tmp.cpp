// Temporary: the interface links while the implementations are written.
#include "platform/acl.h"
#include "platform/attrlist.h"
#include "platform/clonefile.h"
#include "platform/decmpfs_reader.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/rename.h"
#include "platform/stat.h"
#include "platform/xattr.h"

namespace vortle::platform {
// Each function here that returns a Result or a Status fails with ENOSYS before looking at its
// arguments. A null path is therefore never dereferenced, and output buffers and sizes are left as
// the caller had them.
Result<Stat> lstat(const char*) { return fail(ENOSYS); }
Result<Stat> stat(const char*) { return fail(ENOSYS); }
Status chflags(const char*, std::uint32_t) { return fail(ENOSYS); }
Status lchflags(const char*, std::uint32_t) { return fail(ENOSYS); }
Result<std::size_t> getxattr(const char*, const char*, void*, std::size_t, std::uint32_t, int) {
  return fail(ENOSYS);
}
Status setxattr(const char*, const char*, const void*, std::size_t, std::uint32_t, int) {
  return fail(ENOSYS);
}
Status removexattr(const char*, const char*, int) { return fail(ENOSYS); }
Result<std::size_t> listxattr(const char*, char*, std::size_t, int) { return fail(ENOSYS); }
// The members get their initial values first and are then swapped with the source's, so `o` ends
// up holding those initial values.
File::File(File&& o) noexcept { *this = std::move(o); }
// Swapping releases nothing here: what this object held passes to `o`. Moving a File onto itself
// leaves it unchanged. A field added to File needs its own swap here, or both kinds of move would
// drop it.
File& File::operator=(File&& o) noexcept {
  std::swap(fd_, o.fd_);
  std::swap(oflag_, o.oflag_);
  std::swap(kind_, o.kind_);
  std::swap(pos_, o.pos_);
  std::swap(reader_, o.reader_);
  return *this;
}
File::~File() = default;
Result<std::size_t> File::read(void*, std::size_t) { return fail(ENOSYS); }
Result<std::size_t> File::write(const void*, std::size_t) { return fail(ENOSYS); }
Result<std::size_t> File::pread(void*, std::size_t, std::uint64_t) { return fail(ENOSYS); }
Result<std::size_t> File::pwrite(const void*, std::size_t, std::uint64_t) { return fail(ENOSYS); }
Result<std::uint64_t> File::lseek(std::int64_t, int) { return fail(ENOSYS); }
Status File::ftruncate(std::uint64_t) { return fail(ENOSYS); }
Result<Stat> File::fstat() const { return fail(ENOSYS); }
Status File::fsync() { return fail(ENOSYS); }
Status File::close() { return fail(ENOSYS); }
Result<File> open(const char*, int, mode_t) { return fail(ENOSYS); }
Status fchflags(File&, std::uint32_t) { return fail(ENOSYS); }
// A bool has no room for an error, so every path, null included, gets the answer no.
bool is_resource_fork_path(const char*) { return false; }
Status clonefile(const char*, const char*, std::uint32_t) { return fail(ENOSYS); }
Status renamex_np(const char*, const char*, std::uint32_t) { return fail(ENOSYS); }
Status getattrlist(const char*, const attrlist&, void*, std::size_t, std::uint64_t) {
  return fail(ENOSYS);
}
Status fsetattrlist(File&, const attrlist&, const void*, std::size_t, std::uint64_t) {
  return fail(ENOSYS);
}
Result<Acl> acl_get_link_np(const char*, int) { return fail(ENOSYS); }
Result<std::unique_ptr<CompressedReader>> CompressedReader::open(int) { return fail(ENOSYS); }
Result<std::size_t> CompressedReader::pread(void*, std::size_t, std::uint64_t) {
  return fail(ENOSYS);
}
// False is the failure that a bool can carry in place of ENOSYS; the output span is not written.
bool decode_stored_chunk(brimfold::format::Family, std::span<const std::uint8_t>,
                         std::span<std::uint8_t>) {
  return false;
}
// The hook is dropped when the call returns and is never invoked.
void set_decode_corruption_hook_for_testing(std::function<bool(const DecodedChunkId&)>) {}
}  // namespace vortle::platform
