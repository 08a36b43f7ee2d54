/*
 * Follows the memory budget through its three stages: machine memory becomes a number of permits,
 * an image's header becomes a cost in the same unit, and a semaphore lends permits out against
 * that cost. Headers are built byte by byte and passed through temporary files, because the
 * estimate takes a path. The threaded tests first wait until a request is counted as waiting and
 * only then release permits, so the order of grants does not depend on thread start-up.
 */
#include "mem_budget/mem_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace vortle::mem_budget;

// The caller has to delete the file. The checks are EXPECT because ASSERT returns without a value
// and will not compile in a function that returns a string.
std::string temp_file(const std::string& bytes) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vortle-mb-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return tmpl;
}

std::uint64_t estimate_bytes(BudgetKind kind, const std::string& bytes) {
  const std::string p = temp_file(bytes);
  const std::uint64_t mib = estimate_image_memory(kind, p);
  ::unlink(p.c_str());
  return mib;
}

std::string jpeg_with_sof(unsigned width, unsigned height) {
  std::string j = "\xFF\xD8";
  // The explicit length keeps the zero bytes, at which a plain literal would end. The segment's
  // length field, 4, counts its own two bytes.
  j += std::string("\xFF\xE0\x00\x04\x00\x00", 6);  // an APP0 segment to skip
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  // Height comes before width, each with its high byte first: 4000 is 0x0FA0 and is written as 0F
  // A0.
  j += static_cast<char>(height >> 8);
  j += static_cast<char>(height & 255);
  j += static_cast<char>(width >> 8);
  j += static_cast<char>(width & 255);
  // The frame header declares 17 bytes: 2 of length, 1 of precision, 4 of dimensions and these 10.
  j += std::string(10, '\x01');
  return j;
}

TEST(MemoryBudget, PermitsFromTheMachinesMemory) {
  const std::uint64_t gib16 = 16ull << 30;
  // Half the memory, one permit per MiB: 16 GiB is 16384 MiB and gives 8192 permits.
  EXPECT_EQ(budget_permits_for(gib16, 0, 0), 8192u);
  // With no total given, pages times page size stands in: 4194304 * 4096 is again 16 GiB. A total
  // of zero, on the next line, counts as not given.
  EXPECT_EQ(budget_permits_for(std::nullopt, static_cast<long>(gib16 / 4096), 4096), 8192u);
  EXPECT_EQ(budget_permits_for(std::uint64_t{0}, static_cast<long>(gib16 / 4096), 4096), 8192u);
  // A negative page count or a zero page size leaves the memory unknown, and a fixed 4096 permits
  // are used.
  EXPECT_EQ(budget_permits_for(std::nullopt, -1, 4096), 4096u);
  EXPECT_EQ(budget_permits_for(std::nullopt, 100, 0), 4096u);
  EXPECT_EQ(budget_permits_for(std::uint64_t{1000}, 0, 0), 1u);  // never below one permit
  // Half of this in MiB is about 2^43, so the result is capped at the largest 32-bit value and not
  // truncated.
  EXPECT_EQ(budget_permits_for(~std::uint64_t{0}, 0, 0), 0xFFFFFFFFu);
  EXPECT_GE(memory_budget().total_permits, 1u);
  EXPECT_EQ(&memory_budget(), &memory_budget());
}

TEST(MemoryBudget, CostsPerKind) {
  // The figures fit 32 plus the pixels times a per-kind byte count, in whole MiB: 12000000 * 40 /
  // 1048576 is 457, plus 32 is 489. With 8 bytes a pixel the same image gives 91 + 32 = 123.
  EXPECT_EQ(memory_for_pixels(BudgetKind::CjxlJpeg, 12'000'000), 489u);
  EXPECT_EQ(memory_for_pixels(BudgetKind::Jpegtran, 12'000'000), 123u);
  EXPECT_EQ(memory_for_pixels(BudgetKind::CjxlJpeg, FALLBACK_IMAGE_PIXELS), 1863u);
  EXPECT_EQ(memory_for_pixels(BudgetKind::Djxl, FALLBACK_IMAGE_PIXELS), 947u);
  EXPECT_EQ(memory_for_pixels(BudgetKind::Jpegtran, FALLBACK_IMAGE_PIXELS), 398u);
  // The product saturates instead of wrapping.
  EXPECT_EQ(memory_for_pixels(BudgetKind::CjxlJpeg, ~std::uint64_t{0}),
            32 + (~std::uint64_t{0}) / 1'048'576);
}

TEST(MemoryBudget, ImageHeaders) {
  const std::uint64_t fallback = memory_for_pixels(BudgetKind::CjxlJpeg, FALLBACK_IMAGE_PIXELS);
  EXPECT_EQ(estimate_bytes(BudgetKind::CjxlJpeg, jpeg_with_sof(4000, 3000)), 489u);
  EXPECT_EQ(estimate_bytes(BudgetKind::Jpegtran, jpeg_with_sof(4000, 3000)), 123u);
  // A zero dimension counts as unknown and gets the fallback, not a cost of zero pixels. The two
  // broken files after it carry a good 40 x 30 header further on, which would cost just 32, so the
  // fallback also shows that the search stops at the fault.
  EXPECT_EQ(estimate_bytes(BudgetKind::CjxlJpeg, jpeg_with_sof(4000, 0)), fallback);
  // The first segment after the start marker is not introduced by FF.
  EXPECT_EQ(estimate_bytes(BudgetKind::CjxlJpeg,
                           std::string("\xFF\xD8\x00\xC0", 4) + jpeg_with_sof(40, 30)),
            fallback);
  // Start of scan before any frame header.
  EXPECT_EQ(estimate_bytes(BudgetKind::CjxlJpeg,
                           std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + jpeg_with_sof(40, 30)),
            fallback);
  EXPECT_EQ(estimate_image_memory(BudgetKind::Djxl, "/nonexistent/vortle/x.jpg"), 947u);
  EXPECT_EQ(estimate_bytes(BudgetKind::Jpegtran, "x"), 398u);

  // Eight signature bytes, a four-byte chunk length, then the chunk type at offset 12, which is
  // where the replacement below strikes. Width and height follow directly.
  std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  png += std::string("\x00\x00\x0f\xa0\x00\x00\x0b\xb8", 8);  // 4000 x 3000
  EXPECT_EQ(estimate_bytes(BudgetKind::CjxlJpeg, png), 489u);
  std::string not_ihdr = png;
  not_ihdr.replace(12, 4, "IDAT");
  EXPECT_EQ(estimate_bytes(BudgetKind::CjxlJpeg, not_ihdr), fallback);

  // Codestream, small size: height (15 + 1) * 8, ratio 1: 128 x 128.
  const std::string small("\xFF\x0A\x5F\x00", 4);
  EXPECT_EQ(estimate_bytes(BudgetKind::Djxl, small), 32 + 128u * 128 * 20 / 1'048'576);
  // Bits are taken from the low end of each byte. 0x5F gives 1 (small), then 15 from five bits,
  // then the first two bits of the ratio; its third bit lies in the second byte. That is why one
  // byte alone is not enough.
  const auto d = parse_jxl_size_header(reinterpret_cast<const unsigned char*>("\x5F\x00"), 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 128u);
  EXPECT_EQ(d->height, 128u);
  // Out of bits: undetermined.
  EXPECT_FALSE(parse_jxl_size_header(reinterpret_cast<const unsigned char*>("\x5F"), 1));

  // Container: signature box, ftyp, then the codestream box.
  std::string box("\x00\x00\x00\x0cJXL \x0d\x0a\x87\x0a", 12);
  box += std::string(
      "\x00\x00\x00\x14"
      "ftypjxl \x00\x00\x00\x00jxl ",
      20);
  box += std::string(
      "\x00\x00\x00\x0c"
      "jxlc\xFF\x0A\x5F\x00",
      12);
  EXPECT_EQ(estimate_bytes(BudgetKind::Djxl, box), 32 + 128u * 128 * 20 / 1'048'576);
  std::string no_codestream = box;
  // Offset 36 is the type of the third box: 12 bytes of signature box, 20 of ftyp, then 4 of box
  // length.
  no_codestream.replace(36, 4, "jxlx");
  EXPECT_EQ(estimate_bytes(BudgetKind::Djxl, no_codestream), 947u);
}

TEST(MemoryBudget, AcquisitionRules) {
  MemoryBudget budget(100);
  {
    // A request for nothing is raised to one permit, which goes back when the inner scope ends.
    BudgetPermit zero = acquire_memory_budget(budget, 0);
    EXPECT_EQ(zero.permits(), 1u);
    EXPECT_EQ(budget.semaphore->available(), 99u);
  }
  EXPECT_EQ(budget.semaphore->available(), 100u);

  // A request above the whole budget takes all of it and waits for all of it.
  BudgetPermit held = acquire_memory_budget(budget, 10);
  std::atomic<bool> granted{false};
  std::thread big([&] {
    BudgetPermit p = acquire_memory_budget(budget, 100'000);
    EXPECT_EQ(p.permits(), 100u);
    granted = true;
  });
  while (budget.semaphore->waiting() == 0) std::this_thread::yield();
  // The request is already queued here; the pause gives a wrongly granted one time to show itself
  // before the flag is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(granted.load());
  held.reset();
  big.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget.semaphore->available(), 100u);
}

TEST(MemoryBudget, LaterSmallRequestWaitsBehindALargerOne) {
  MemoryBudget budget(100);
  BudgetPermit held = acquire_memory_budget(budget, 60);
  std::atomic<int> order{0};
  std::atomic<int> big_at{0}, small_at{0};
  std::thread big([&] {
    BudgetPermit p = acquire_memory_budget(budget, 80);
    // The turn is recorded while p still holds 80 permits, so the smaller request cannot slip in
    // between the grant and the count.
    big_at = ++order;
  });
  while (budget.semaphore->waiting() < 1) std::this_thread::yield();
  // Started only once the big request is waiting, which fixes their places in the queue.
  std::thread small([&] {
    // 40 are free, yet it queues; 30 is more than the big request leaves, so it can only be
    // granted after the big one has recorded its turn and let go.
    BudgetPermit p = acquire_memory_budget(budget, 30);
    small_at = ++order;
  });
  while (budget.semaphore->waiting() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order.load(), 0);
  held.reset();
  big.join();
  small.join();
  EXPECT_EQ(big_at.load(), 1);
  EXPECT_EQ(small_at.load(), 2);
}

}  // namespace
