#include "updates/runnable.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <system_error>

namespace vortle::updates {

namespace fs = std::filesystem;

namespace {

// The machine and word size this program was built for, which the new one must share.
#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kMachine = EM_RISCV;
#else
#error "the ELF machine of this architecture is not known here"
#endif
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Why the file at `path` (already known to be a regular file) cannot start, or empty. A script's
// interpreter is judged the same way, as deep as the kernel follows interpreters.
std::string cannot_start(const fs::path& path, const struct stat& st, int depth = 0) {
  if (!(st.st_mode & S_IXUSR)) return "is not executable";
  if (st.st_size == 0) return "is empty";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
  // The kernel reads at most this much of a script's first line.
  char head[256];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
  const std::string_view h(head, static_cast<std::size_t>(n));
  if (h.starts_with(ELFMAG)) {
    if (h.size() < EI_NIDENT + 4) return "is a damaged ELF";
    const auto cls = static_cast<unsigned char>(h[EI_CLASS]);
    const auto data = static_cast<unsigned char>(h[EI_DATA]);
    if (cls != kClass || data != kData) return "is built for another word size or byte order";
    // e_type and e_machine follow e_ident alike in both classes.
    Elf64_Half type = 0, machine = 0;
    std::memcpy(&type, head + EI_NIDENT, sizeof type);
    std::memcpy(&machine, head + EI_NIDENT + sizeof type, sizeof machine);
    if (machine != kMachine) return "is built for another machine";
    if (type != ET_EXEC && type != ET_DYN) return "is an ELF file that is not a program";
    return {};
  }
  if (h.starts_with("#!")) {
    std::string_view line = h.substr(
        2, h.find('\n') == std::string_view::npos ? std::string_view::npos : h.find('\n') - 2);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::string interpreter(line.substr(0, line.find_first_of(" \t\r")));
    if (interpreter.empty()) return "is a script that names no interpreter";
    struct stat ist {};
    if (!interpreter.starts_with('/') || ::stat(interpreter.c_str(), &ist) != 0 ||
        !S_ISREG(ist.st_mode) || ::access(interpreter.c_str(), X_OK) != 0 || depth >= 4 ||
        !cannot_start(interpreter, ist, depth + 1).empty()) {
      return "is a script whose interpreter " + interpreter + " does not exist or cannot run";
    }
    return {};
  }
  return "is neither a program for this system nor a script";
}

}  // namespace

std::expected<void, std::string> can_start(const fs::path& fresh) {
  const std::string name = fresh.filename().string();
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0)
    return std::unexpected("The unpacked update cannot be read");
  // A link is judged by what it leads to (inside the staging folder, as unpacking made sure).
  if (S_ISLNK(st.st_mode) && ::stat(fresh.c_str(), &st) != 0)
    return std::unexpected("The update's program is a link that leads nowhere: " + name);
  if (S_ISREG(st.st_mode)) {
    if (auto why = cannot_start(fresh, st); !why.empty())
      return std::unexpected("The update's program " + why + ": " + name);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fresh, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat entry {};
      if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode) &&
          cannot_start(it->path(), entry).empty()) {
        return {};
      }
    }
    return std::unexpected("The update's bundle holds no program that can start: " + name);
  }
  return std::unexpected("The update's program is not a file or a bundle: " + name);
}

}  // namespace vortle::updates
