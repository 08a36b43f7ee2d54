/*
 * Keeps image work within a share of the machine's memory. estimate_image_memory reads the pixel
 * count from a file's header and turns it into MiB for the kind of job; acquire_memory_budget then
 * takes that many permits from one first-come, first-served semaphore and blocks until they are
 * free. The BudgetPermit it returns gives them back through reset. The header readers look only at
 * the start of JPEG, PNG and JPEG XL files, within kHeaderWalkLimit where they have to walk, and
 * whatever they cannot read is charged at a fallback size.
 */
#include "mem_budget/mem_budget.h"

#include <unistd.h>

#include <cstring>
#include <limits>

namespace vortle::mem_budget {

std::uint64_t kind_base_mib(BudgetKind) { return 32; }

std::uint64_t kind_bytes_per_pixel(BudgetKind kind) {
  switch (kind) {
    case BudgetKind::CjxlJpeg:
      return 40;
    case BudgetKind::Djxl:
      return 20;
    case BudgetKind::Jpegtran:
      return 8;
  }
  // Reached only by a value outside the enumerators, which is charged the highest rate.
  return 40;
}

// Tickets keep strict arrival order, so a large request is not starved by small ones. With 2
// permits free, a waiting request for 5 also holds back a later request for 1. A request above the
// semaphore's total would never be served and would block everyone behind it, so callers must cap
// n.
void FairSemaphore::acquire(std::uint32_t n) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket && available_ >= n; });
  available_ -= n;
  ++serving_;
  // The next in line may fit too.
  cv_.notify_all();
}

void FairSemaphore::release(std::uint32_t n) {
  {
    std::lock_guard lock(mu_);
    available_ += n;
  }
  // Wakes all waiters, since only the holder of the current ticket can go on and notify_one might
  // pick another.
  cv_.notify_all();
}

std::uint32_t FairSemaphore::available() const {
  std::lock_guard lock(mu_);
  return static_cast<std::uint32_t>(available_);
}

// Tickets handed out but not yet served: with next_ticket_ at 5 and serving_ at 3, two are
// waiting.
std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

MemoryBudget::MemoryBudget(std::uint32_t permits)
    : semaphore(std::make_shared<FairSemaphore>(permits == 0 ? 1 : permits)),
      total_permits(permits == 0 ? 1 : permits) {}

// Returns the permits already held before taking over the other's, so none are lost. The source is
// left with no semaphore and a count of 0, and its own reset then releases nothing.
BudgetPermit& BudgetPermit::operator=(BudgetPermit&& o) noexcept {
  if (this != &o) {
    reset();
    sem_ = std::move(o.sem_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void BudgetPermit::reset() {
  if (sem_ && n_ > 0) sem_->release(n_);
  n_ = 0;
  sem_.reset();
}

// One permit stands for 1 MiB, and the shift by 21 grants half the memory: 4,194,304 pages of
// 4,096 bytes are 16 GiB, which gives 8,192 permits. The product is taken in 128 bits so that it
// cannot wrap. With no usable figures the answer is 4,096; the result is always from 1 to the
// 32-bit maximum.
std::uint32_t budget_permits_for(std::optional<std::uint64_t> memsize, long pages, long page_size) {
  std::uint64_t count;
  if (memsize && *memsize != 0) {
    count = *memsize >> 21;
  } else if (pages > 0 && page_size > 0) {
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page_size);
    const unsigned __int128 mib = bytes >> 21;
    count = mib > std::numeric_limits<std::uint64_t>::max()
                ? std::numeric_limits<std::uint64_t>::max()
                : static_cast<std::uint64_t>(mib);
  } else {
    count = 4096;
  }
  if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
  if (count < 1) count = 1;
  return static_cast<std::uint32_t>(count);
}

namespace {

// "hw.memsize" has no counterpart on Linux; sysconf answers instead.
std::optional<std::uint64_t> sysctl_memsize() { return std::nullopt; }

}  // namespace

MemoryBudget& memory_budget() {
  // Sized once, on first use. sysconf answers -1 on failure, which leads to the fallback count.
  static MemoryBudget budget(
      budget_permits_for(sysctl_memsize(), sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE)));
  return budget;
}

// For CjxlJpeg, 12,000,000 pixels at 40 bytes are 480,000,000 bytes, or 457 whole MiB, plus the
// base of 32: 489. Huge pixel counts saturate and do not wrap.
std::uint64_t memory_for_pixels(BudgetKind kind, std::uint64_t pixels) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(pixels) * kind_bytes_per_pixel(kind);
  const std::uint64_t bytes = product > std::numeric_limits<std::uint64_t>::max()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(product);
  return kind_base_mib(kind) + bytes / 1'048'576;
}

// A request above the whole budget is cut down to it, so an oversized job waits until it can run
// alone instead of waiting forever. An estimate of 0 still takes one permit.
BudgetPermit acquire_memory_budget(MemoryBudget& budget, std::uint64_t mib) {
  std::uint32_t n;
  if (mib == 0) {
    n = 1;
  } else {
    n = mib < budget.total_permits ? static_cast<std::uint32_t>(mib) : budget.total_permits;
  }
  budget.semaphore->acquire(n);
  return BudgetPermit(budget.semaphore, n);
}

namespace {

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

bool seek_to(std::FILE* f, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Walks the segments from just after the two-byte start marker until a frame header turns up.
std::optional<Dimensions> jpeg_dimensions(std::FILE* f) {
  if (!seek_to(f, 2)) return std::nullopt;
  for (;;) {
    int c = std::fgetc(f);
    if (c != 0xFF) return std::nullopt;
    // A marker may be preceded by any number of 0xFF fill bytes.
    do {
      c = std::fgetc(f);
    } while (c == 0xFF);
    if (c == EOF) return std::nullopt;
    const int m = c;
    // The end of the image or the start of scan data before a frame header means there is no size
    // to find.
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    // These markers carry no length field, so the next marker follows directly. The limit is
    // checked here because this branch skips the check at the loop's end.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      const off_t here = ftello(f);
      if (here < 0 || static_cast<std::uint64_t>(here) > kHeaderWalkLimit) return std::nullopt;
      continue;
    }
    const off_t length_at = ftello(f);
    if (length_at < 0) return std::nullopt;
    unsigned char lb[2];
    if (std::fread(lb, 1, 2, f) != 2) return std::nullopt;
    const std::uint32_t len = be16(lb);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie within the frame header range but are not frame headers.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (len < 7) return std::nullopt;
      unsigned char d[5];
      if (read_sof_dimensions(f, d) < 5) return std::nullopt;
      // The five bytes are the sample precision, then the height, then the width.
      return Dimensions{be16(d + 3), be16(d + 1)};
    }
    // The length counts its own two bytes, so it is added to where the field begins: a field at 4
    // with length 16 puts the next marker at 20.
    const std::uint64_t next = static_cast<std::uint64_t>(length_at) + len;
    if (next > kHeaderWalkLimit) return std::nullopt;
    if (!seek_to(f, next)) return std::nullopt;
  }
}

std::optional<Dimensions> png_dimensions(std::FILE* f) {
  unsigned char h[24];
  if (!seek_to(f, 0)) return std::nullopt;
  if (std::fread(h, 1, sizeof h, f) != sizeof h) return std::nullopt;
  // IHDR must be the first chunk: 8 signature bytes and 4 length bytes put its name at 12, the
  // width at 16 and the height at 20.
  if (std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
  return Dimensions{be32(h + 16), be32(h + 20)};
}

}  // namespace

std::size_t read_sof_dimensions(std::FILE* f, unsigned char out[5]) {
  return std::fread(out, 1, 5, f);
}

// Takes bits from the lowest of each byte upwards, the first one read becoming the lowest of the
// result. From 0xB4, bits(2) gives 0 and a following bits(3) gives 5. A request that does not fit
// gives none and leaves the position alone.
std::optional<std::uint32_t> BitReader::bits(unsigned n) {
  if (n > 32 || pos_ + n > size_ * 8) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) {
    const std::uint32_t bit = (data_[pos_ / 8] >> (pos_ % 8)) & 1u;
    v |= bit << i;
  }
  return v;
}

// Five bits cover the multiples of 8 from 8 to 256.
std::optional<std::uint32_t> jxl_read_small_size(BitReader& r) {
  auto v = r.bits(5);
  if (!v) return std::nullopt;
  return (*v + 1) * 8;
}

// The two-bit selector picks the width of the value that follows; one is added, so a size of 0
// cannot occur.
std::optional<std::uint32_t> jxl_read_size_u32(BitReader& r) {
  static constexpr unsigned kWidths[4] = {9, 13, 18, 30};
  auto sel = r.bits(2);
  if (!sel) return std::nullopt;
  auto v = r.bits(kWidths[*sel]);
  if (!v) return std::nullopt;
  return *v + 1;
}

// The height comes first, then a three-bit ratio; a width is stored only when the ratio is 0.
// Otherwise it is derived, rounding down: height 1080 with ratio 5 gives 1080 * 16 / 9 = 1920.
std::optional<Dimensions> parse_jxl_size_header(const unsigned char* data, std::size_t size) {
  BitReader r(data, size);
  auto small = r.bits(1);
  if (!small) return std::nullopt;
  auto read_one = [&]() { return *small ? jxl_read_small_size(r) : jxl_read_size_u32(r); };
  auto height = read_one();
  if (!height) return std::nullopt;
  auto ratio = r.bits(3);
  if (!ratio) return std::nullopt;
  static constexpr std::uint64_t kNum[8] = {0, 1, 12, 4, 3, 16, 5, 2};
  static constexpr std::uint64_t kDen[8] = {1, 1, 10, 3, 2, 9, 4, 1};
  std::uint32_t width;
  if (*ratio == 0) {
    auto w = read_one();
    if (!w) return std::nullopt;
    width = *w;
  } else {
    const std::uint64_t w = std::uint64_t{*height} * kNum[*ratio] / kDen[*ratio];
    width = w > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w);
  }
  return Dimensions{width, *height};
}

// Expects the file to stand just after the FF 0A signature. The header takes at most 68 bits, so
// 16 bytes are enough, and a shorter read is fine if the fields fit in it.
std::optional<Dimensions> read_jxl_size_header(std::FILE* f) {
  unsigned char buf[16];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  if (std::ferror(f)) return std::nullopt;
  return parse_jxl_size_header(buf, n);
}

// Steps from box to box until one holds the codestream. A size of 1 means that a 64-bit size
// follows, and 0 that the box runs to the end of the file.
std::optional<Dimensions> read_jxl_container_pixels(std::FILE* f) {
  std::uint64_t offset = 0;
  for (;;) {
    if (!seek_to(f, offset)) return std::nullopt;
    unsigned char h[8];
    if (std::fread(h, 1, 8, f) != 8) return std::nullopt;
    std::uint64_t size = be32(h);
    std::uint64_t header = 8;
    bool to_end = false;
    if (size == 1) {
      unsigned char big[8];
      if (std::fread(big, 1, 8, f) != 8) return std::nullopt;
      size = (std::uint64_t{be32(big)} << 32) | be32(big + 4);
      header = 16;
    } else if (size == 0) {
      to_end = true;
    }
    const bool jxlc = std::memcmp(h + 4, "jxlc", 4) == 0;
    const bool jxlp = std::memcmp(h + 4, "jxlp", 4) == 0;
    if (jxlc || jxlp) {
      // A jxlp box has a four-byte index before its data: at offset 40 with an 8-byte header, the
      // codestream starts at 52.
      const std::uint64_t start = offset + header + (jxlp ? 4 : 0);
      if (!seek_to(f, start)) return std::nullopt;
      unsigned char sig[2];
      if (std::fread(sig, 1, 2, f) != 2 || sig[0] != 0xFF || sig[1] != 0x0A) return std::nullopt;
      return read_jxl_size_header(f);
    }
    // A size smaller than its own header could keep the walk from advancing, so it ends the
    // search.
    if (to_end || size < header) return std::nullopt;
    if (offset > std::numeric_limits<std::uint64_t>::max() - size) return std::nullopt;
    offset += size;
    if (offset > kHeaderWalkLimit) return std::nullopt;
  }
}

// Picks the reader by the leading bytes, not by the file's name. The file must be at its start on
// entry; it is rewound after the look at the head, and each reader seeks from there.
std::optional<std::uint64_t> read_image_pixels(std::FILE* f) {
  unsigned char head[12];
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  if (std::ferror(f) || !seek_to(f, 0) || n < 2) return std::nullopt;
  static constexpr unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr unsigned char kContainer[12] = {0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58,
                                                   0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  std::optional<Dimensions> d;
  if (head[0] == 0xFF && head[1] == 0xD8) {
    d = jpeg_dimensions(f);
  } else if (n >= 8 && std::memcmp(head, kPng, 8) == 0) {
    d = png_dimensions(f);
  } else if (head[0] == 0xFF && head[1] == 0x0A) {
    if (seek_to(f, 2)) d = read_jxl_size_header(f);
  } else if (n == 12 && std::memcmp(head, kContainer, 12) == 0) {
    d = read_jxl_container_pixels(f);
  }
  // A zero side counts as unreadable, so the caller uses its fallback and not an estimate of no
  // pixels.
  if (!d || d->width == 0 || d->height == 0) return std::nullopt;
  return std::uint64_t{d->width} * d->height;
}

// Never fails: a file that cannot be opened or understood is charged as FALLBACK_IMAGE_PIXELS.
std::uint64_t estimate_image_memory(BudgetKind kind, const std::string& path) {
  std::uint64_t pixels = FALLBACK_IMAGE_PIXELS;
  if (std::FILE* f = std::fopen(path.c_str(), "rbe")) {
    if (auto p = read_image_pixels(f)) pixels = *p;
    std::fclose(f);
  }
  return memory_for_pixels(kind, pixels);
}

}  // namespace vortle::mem_budget
