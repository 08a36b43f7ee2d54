// The process-wide memory budget of the image tool runs: one permit per MiB of estimated need,
// half the physical memory in all, handed out in the order the runs ask for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vortle::mem_budget {

// The kind of tool run, with its cost constants (see kind_base_mib / kind_bytes_per_pixel).
enum class BudgetKind : std::uint8_t {
  CjxlJpeg,  // cjxl converting a JPEG
  Djxl,      // djxl decoding a JPEG XL file
  Jpegtran,  // jpegtran re-encoding a JPEG
};

std::uint64_t kind_base_mib(BudgetKind kind);
std::uint64_t kind_bytes_per_pixel(BudgetKind kind);

// Pixels assumed when the image's size cannot be read from its header.
inline constexpr std::uint64_t FALLBACK_IMAGE_PIXELS = 48'000'000;

// Header reads and box walks never go beyond this offset.
inline constexpr std::uint64_t kHeaderWalkLimit = 16'777'216;

// A fair counting semaphore: waiters are served strictly in arrival order, so a large request at
// the head of the queue holds back later, smaller ones until it is served.
class FairSemaphore {
 public:
  explicit FairSemaphore(std::uint32_t permits) : available_(permits) {}
  void acquire(std::uint32_t n);
  void release(std::uint32_t n);
  std::uint32_t available() const;
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t available_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;  // the ticket at the head of the queue
};

struct MemoryBudget {
  std::shared_ptr<FairSemaphore> semaphore;
  std::uint32_t total_permits = 1;  // at least 1

  explicit MemoryBudget(std::uint32_t permits);
};

// An owned grant of permits; returns them when dropped. Keeps the semaphore alive.
class BudgetPermit {
 public:
  BudgetPermit() = default;
  BudgetPermit(std::shared_ptr<FairSemaphore> sem, std::uint32_t n) : sem_(std::move(sem)), n_(n) {}
  BudgetPermit(BudgetPermit&& o) noexcept : sem_(std::move(o.sem_)), n_(o.n_) { o.n_ = 0; }
  BudgetPermit& operator=(BudgetPermit&& o) noexcept;
  BudgetPermit(const BudgetPermit&) = delete;
  BudgetPermit& operator=(const BudgetPermit&) = delete;
  ~BudgetPermit() { reset(); }

  std::uint32_t permits() const { return n_; }
  void reset();

 private:
  std::shared_ptr<FairSemaphore> sem_;
  std::uint32_t n_ = 0;
};

// Permits for a machine: memsize is the system's "hw.memsize" answer (none where there is no
// such query), pages and page_size sysconf's answers.
std::uint32_t budget_permits_for(std::optional<std::uint64_t> memsize, long pages, long page_size);

// The process-wide budget, built on the first call.
MemoryBudget& memory_budget();

// MiB a run of `kind` on the image at `path` is estimated to need. Never fails.
std::uint64_t estimate_image_memory(BudgetKind kind, const std::string& path);
// The same for a known pixel count: base + pixels * bytes per pixel / 2^20, saturating.
std::uint64_t memory_for_pixels(BudgetKind kind, std::uint64_t pixels);

// Waits until the permits are granted: 1 for a request of 0, at most the whole budget.
BudgetPermit acquire_memory_budget(MemoryBudget& budget, std::uint64_t mib);

// Image-header readers (files positioned where the caller says).
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Pixels of the image in the file, or none when the header gives no usable size.
std::optional<std::uint64_t> read_image_pixels(std::FILE* f);
// Up to 5 bytes after a frame header's length: precision, height, width.
std::size_t read_sof_dimensions(std::FILE* f, unsigned char out[5]);
std::optional<Dimensions> read_jxl_container_pixels(std::FILE* f);
// The size header starting at the file's current position.
std::optional<Dimensions> read_jxl_size_header(std::FILE* f);

// Bits taken least-significant first from a byte buffer.
class BitReader {
 public:
  BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::optional<std::uint32_t> bits(unsigned n);

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;  // in bits
};
std::optional<std::uint32_t> jxl_read_size_u32(BitReader& r);
std::optional<std::uint32_t> jxl_read_small_size(BitReader& r);
// The size header of a byte buffer.
std::optional<Dimensions> parse_jxl_size_header(const unsigned char* data, std::size_t size);

}  // namespace vortle::mem_budget
