#include "updates/runnable.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/unique_fd.h"
#include "updates/shown_text.h"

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

using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
using Dyn = std::conditional_t<sizeof(void*) == 8, Elf64_Dyn, Elf32_Dyn>;

// How deep the kernel follows interpreters of interpreters.
constexpr int kMaxInterpreters = 4;

std::string cannot_start(const fs::path& path, const struct stat& st, int depth,
                         bool as_loader = false);

// Why the program at `path` cannot serve as an interpreter, or empty. It must be an existing
// executable file and, judged as the program itself is, able to start.
std::string cannot_interpret(const std::string& path, int depth, bool as_loader) {
  struct stat st {};
  if (!path.starts_with('/') || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(path.c_str(), X_OK) != 0 || depth >= kMaxInterpreters ||
      !cannot_start(path, st, depth + 1, as_loader).empty()) {
    return "cannot run";
  }
  return {};
}

// Reads exactly `size` bytes at `offset`, or fails.
bool read_at(int fd, void* out, std::size_t size, off_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// An ELF of this machine's class and byte order: why it cannot start, or empty. The loader it
// names must be there; a shared object without one is a library, unless it marks itself a
// position-independent program (a static PIE). A loader is itself such a shared object.
std::string cannot_start_elf(int fd, off_t size, int depth, bool as_loader) {
  Ehdr eh{};
  if (!read_at(fd, &eh, sizeof eh, 0)) return "is a damaged ELF";
  if (eh.e_machine != kMachine) return "is built for another machine";
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return "is an ELF file that is not a program";
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum >= PN_XNUM ||
      eh.e_phoff > static_cast<std::uint64_t>(size) ||
      static_cast<std::uint64_t>(size) - eh.e_phoff <
          static_cast<std::uint64_t>(eh.e_phnum) * sizeof(Phdr)) {
    return "is a damaged ELF";
  }
  std::vector<Phdr> ph(eh.e_phnum);
  if (!read_at(fd, ph.data(), ph.size() * sizeof(Phdr), static_cast<off_t>(eh.e_phoff)))
    return "is a damaged ELF";
  const Phdr* interp = nullptr;
  const Phdr* dynamic = nullptr;
  for (const Phdr& p : ph) {
    if (p.p_type == PT_INTERP && interp == nullptr) interp = &p;
    if (p.p_type == PT_DYNAMIC && dynamic == nullptr) dynamic = &p;
  }
  if (interp != nullptr) {
    if (as_loader) return "is a program that needs a loader of its own";
    // The kernel's own bound on the loader's name.
    if (interp->p_filesz < 2 || interp->p_filesz > PATH_MAX ||
        interp->p_offset > static_cast<std::uint64_t>(size) ||
        static_cast<std::uint64_t>(size) - interp->p_offset < interp->p_filesz)
      return "is a damaged ELF";
    std::string loader(interp->p_filesz, '\0');
    if (!read_at(fd, loader.data(), loader.size(), static_cast<off_t>(interp->p_offset)) ||
        loader.back() != '\0')
      return "is a damaged ELF";
    loader.resize(std::strlen(loader.c_str()));
    if (!cannot_interpret(loader, depth, true).empty())
      return "needs the loader " + shown_text(loader) + ", which does not exist or cannot run";
    return {};
  }
  if (eh.e_type == ET_EXEC || as_loader) return {};
  // A shared object without a loader: only a static PIE, which marks itself a program in its
  // flags and needs no library, can start so.
  bool pie = false, needs = false;
  if (dynamic != nullptr && dynamic->p_filesz >= sizeof(Dyn) && dynamic->p_filesz <= (1u << 20) &&
      dynamic->p_offset <= static_cast<std::uint64_t>(size) &&
      static_cast<std::uint64_t>(size) - dynamic->p_offset >= dynamic->p_filesz) {
    std::vector<Dyn> dyn(dynamic->p_filesz / sizeof(Dyn));
    if (read_at(fd, dyn.data(), dyn.size() * sizeof(Dyn), static_cast<off_t>(dynamic->p_offset))) {
      for (const Dyn& d : dyn) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE) != 0) pie = true;
        if (d.d_tag == DT_NEEDED) needs = true;
      }
    }
  }
  if (pie && !needs) return {};
  return "is a shared library, not a program";
}

// Where `name` is found on the search path, as env looks for it; empty when nowhere.
std::string on_path(const std::string& name, int depth) {
  std::string path;
  if (const char* p = std::getenv("PATH"); p != nullptr) {
    path = p;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, path.data(), path.size());
    path.resize(std::strlen(path.c_str()));
  }
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    // A relative folder (an empty entry is ".") names another place from each folder the new
    // program may be started in, so nothing found there is counted.
    if (candidate.starts_with('/') && cannot_interpret(candidate, depth, false).empty())
      return candidate;
    start = end + 1;
  }
  return {};
}

// The program that `#!/usr/bin/env ARGS` starts: what env would run, or why it would fail. The
// kernel hands env the rest of the line as one argument, so without -S that whole text is the
// name looked for.
std::string cannot_start_env(std::string_view args, const std::string& shown_line, int depth) {
  while (!args.empty() && (args.back() == ' ' || args.back() == '\t' || args.back() == '\r'))
    args.remove_suffix(1);
  std::string name;
  if (args.starts_with("-S")) {
    std::string_view rest = args.substr(2);
    for (;;) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
      rest.remove_prefix(word.size());
      if (word.find('=') != std::string_view::npos) continue;  // an assignment env makes
      name = word;
      break;
    }
    if (name.starts_with('-') || name.find_first_of("\\$'\"") != std::string::npos)
      return "is a script whose interpreter line " + shown_line + " cannot be checked";
  } else if (args.starts_with('-')) {
    return "is a script whose interpreter line " + shown_line + " cannot be checked";
  } else {
    name = args;
  }
  if (name.empty()) return "is a script whose interpreter line " + shown_line + " names no program";
  if (name.find('/') != std::string::npos) {
    if (!cannot_interpret(name, depth, false).empty()) {
      return "is a script whose interpreter " + shown_text(name) + " does not exist or cannot run";
    }
    return {};
  }
  if (on_path(name, depth).empty()) {
    return "is a script whose interpreter " + shown_text(name) +
           " is on no folder of the search path or cannot run";
  }
  return {};
}

// Why the file at `path` (already known to be a regular file) cannot start, or empty. A script's
// interpreter is judged the same way, as deep as the kernel follows interpreters; `as_loader`
// judges an ELF program's loader, which is a shared object that needs none.
std::string cannot_start(const fs::path& path, const struct stat& st, int depth, bool as_loader) {
  if (!(st.st_mode & S_IXUSR)) return "is not executable";
  if (st.st_size == 0) return "is empty";
  platform::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
  // The kernel reads at most this much of a script's first line.
  char head[256];
  const ssize_t n = ::pread(fd.fd, head, sizeof head, 0);
  if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
  const std::string_view h(head, static_cast<std::size_t>(n));
  if (h.starts_with(ELFMAG)) {
    if (h.size() < EI_NIDENT + 4) return "is a damaged ELF";
    const auto cls = static_cast<unsigned char>(h[EI_CLASS]);
    const auto data = static_cast<unsigned char>(h[EI_DATA]);
    if (cls != kClass || data != kData) return "is built for another word size or byte order";
    return cannot_start_elf(fd.fd, st.st_size, depth, as_loader);
  }
  if (as_loader) return "is not a loader";
  if (h.starts_with("#!")) {
    std::string_view line = h.substr(
        2, h.find('\n') == std::string_view::npos ? std::string_view::npos : h.find('\n') - 2);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::string interpreter(line.substr(0, line.find_first_of(" \t\r")));
    if (interpreter.empty()) return "is a script that names no interpreter";
    if (!cannot_interpret(interpreter, depth, false).empty()) {
      return "is a script whose interpreter " + shown_text(interpreter) +
             " does not exist or cannot run";
    }
    if (fs::path(interpreter).filename() == "env") {
      std::string_view args = line.substr(interpreter.size());
      while (!args.empty() && (args.front() == ' ' || args.front() == '\t')) args.remove_prefix(1);
      return cannot_start_env(args, shown_text(line), depth + 1);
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
    return std::unexpected("The update's program is a link that leads nowhere: " +
                           shown_text(name));
  if (S_ISREG(st.st_mode)) {
    if (auto why = cannot_start(fresh, st, 0); !why.empty())
      return std::unexpected("The update's program " + why + ": " + shown_text(name));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fresh, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat entry {};
      if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode) &&
          cannot_start(it->path(), entry, 0).empty()) {
        return {};
      }
    }
    return std::unexpected("The update's bundle holds no program that can start: " +
                           shown_text(name));
  }
  return std::unexpected("The update's program is not a file or a bundle: " + shown_text(name));
}

}  // namespace vortle::updates
