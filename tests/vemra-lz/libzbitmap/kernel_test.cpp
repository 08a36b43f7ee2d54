// The vector scan kernels against the scalar reference: every recorded row, count, recent period
// and hash-table entry must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "reference_kernel.h"
#include "test_data.h"
#include "vemra-lz/libzbitmap/zbm_kernels.h"
#include "vemra-lz/libzbitmap/zbm_parse.h"

namespace {

// The state and a sparse table behind it, rounded to the allocation's alignment.
constexpr std::size_t kAreaBytes = (kZbmStateBytes + 4 * kZbmSparseEntries + 63) / 64 * 64;

// Owns the area and frees it on destruction, so an instance must not be copied. The state lies at
// the front and the sparse table directly behind its kZbmStateBytes, which lets one memcpy carry
// both.
struct Scratch {
  std::uint8_t* area;
  Scratch() : area(static_cast<std::uint8_t*>(std::aligned_alloc(64, kAreaBytes))) {
    std::memset(area, 0, kAreaBytes);
  }
  ~Scratch() { std::free(area); }
  zbm_state* state() { return reinterpret_cast<zbm_state*>(area); }
  std::uint32_t* sparse() { return reinterpret_cast<std::uint32_t*>(area + kZbmStateBytes); }
};

// Resets only the bookkeeping, since the same areas serve every seed and size. Generation 255 is
// the value after which a parse clears the hash table and goes on with generation 1, so entries
// left by the previous input can't be found. The state keeps raw pointers into the input, which
// must outlive the parse.
void start(zbm_state* s, const vemralzbitmap_params& p, const std::vector<std::uint8_t>& in) {
  s->params = p;
  s->generation = 255;
  s->hash_valid = 0;
  s->hashed_to = 0;
  s->collect = 0;
  s->candidate_limit = 0;
  s->sparse_table = nullptr;
  s->src = s->src_base = in.data();
  s->src_size = s->src_left = in.size();
  s->src_done = 0;
}

// Relies on src already standing at the end of the previous block: only the block's length,
// position and end are set here, from src_left.
void next_block(zbm_state* s) {
  s->block_raw = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->src_left, kZbmBlockMax));
  s->block_pos = 0;
  s->src_block_end = s->src + s->block_raw;
}

// The first argument is the vector kernel's state, the second the reference's. Rows are compared
// first and stop at the first difference, because a wrong period feeds into the rows after it.
// ASSERT leaves only this helper, so the caller has to test for a fatal failure itself.
void expect_same(const zbm_state* a, const zbm_state* b, std::uint32_t ta, std::uint32_t tb,
                 std::uint32_t ra, std::uint32_t rb, bool sparse, const std::uint32_t* sa,
                 const std::uint32_t* sb) {
  ASSERT_EQ(a->row_count, b->row_count);
  for (std::int32_t i = 0; i < a->row_count; ++i) {
    ASSERT_EQ(a->row_tokens[i].bitmap, b->row_tokens[i].bitmap) << "row " << i;
    ASSERT_EQ(a->row_tokens[i].n, b->row_tokens[i].n) << "row " << i;
    ASSERT_EQ(a->row_periods[i], b->row_periods[i]) << "row " << i;
  }
  EXPECT_EQ(0, std::memcmp(a->token_counts, b->token_counts, sizeof a->token_counts));
  EXPECT_EQ(0, std::memcmp(a->recent_periods, b->recent_periods, sizeof a->recent_periods));
  EXPECT_EQ(0, std::memcmp(a->hash_table, b->hash_table, sizeof a->hash_table));
  if (sparse) {
    EXPECT_EQ(0, std::memcmp(sa, sb, 4 * kZbmSparseEntries));
  }
  EXPECT_EQ(a->period, b->period);
  EXPECT_EQ(a->src, b->src);
  EXPECT_EQ(a->block_pos, b->block_pos);
  EXPECT_EQ(a->hashed_to, b->hashed_to);
  EXPECT_EQ(a->row_literals, -1);
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(ra, rb);
}

struct KernelCase {
  bool wide;
  std::int32_t ways, hash_bits, history, keep, near;
};

class KernelVsReference : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelVsReference, SameRowsAndTables) {
  const KernelCase kc = GetParam();
  vemralzbitmap_params p{};
  p.strategy = ZBM_STRATEGY_DEFAULT;
  p.hash_bits = kc.hash_bits;
  p.ways = kc.ways;
  p.history_depth = kc.history;
  p.keep_literals = kc.keep;
  p.near_span = kc.near;
  p.wide_kernels = kc.wide ? 1 : 0;
  ASSERT_EQ(vemralzbitmap_validate_params(&p), 0);
  auto va = std::make_unique<Scratch>();
  auto vb = std::make_unique<Scratch>();
  // 40 bytes give just a few rows, while 70000 pass both the block limit and the 65535 limit on
  // periods.
  const std::size_t sizes[] = {40, 1000, 70000};
  // Both instruction sets' members, whichever the process would choose.
  for (const vemra::VectorIsa isa : {vemra::VectorIsa::Avx2, vemra::VectorIsa::Avx512}) {
    if (isa == vemra::VectorIsa::Avx512 && !vemra::machine_has_avx512()) continue;
    SCOPED_TRACE(vemra::vector_isa_name(isa));
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      for (const std::size_t size : sizes) {
        // Seed 4: a random stretch said twice, so that the first row of the second copies from
        // position 0, a period at the very edge of the reach.
        std::vector<std::uint8_t> in = seed == 4   ? random_bytes(size / 16 * 8, seed)
                                       : seed == 3 ? random_bytes(size, seed)
                                                   : mixed_bytes(size, seed * 7 + kc.ways);
        if (seed == 4) {
          // A copy is needed because a vector can't insert a range of its own elements. For size
          // 70000 the stretch is 35000 bytes, a multiple of 8, so its repeat starts on a row
          // boundary with period 35000.
          const std::vector<std::uint8_t> once = in;
          in.insert(in.end(), once.begin(), once.end());
        }
        zbm_state* a = va->state();
        zbm_state* b = vb->state();
        start(a, p, in);
        const bool sparse = seed == 2;  // also check the sparse-table insertion
        if (sparse) a->sparse_table = va->sparse();
        while (a->src_left != 0) {
          next_block(a);
          std::uint32_t ta = 0, ra = 0;
          ASSERT_TRUE(zbm_parse_begin(a, a->src, &ta, &ra));
          // Copied after zbm_parse_begin, so that both kernels start from the same tables, counts
          // and token run. The copy also brings along the sparse_table pointer into the first
          // area, which must be redirected or the reference would write into the other table.
          std::memcpy(vb->area, va->area, kZbmStateBytes + 4 * kZbmSparseEntries);
          if (sparse) b->sparse_table = vb->sparse();
          std::uint32_t tb = ta, rb = ra;
          zbm_select_scan_kernel_for(a, isa)(a, &ta, &ra);
          reference_scan_rows(b, kc.wide, &tb, &rb);
          expect_same(a, b, ta, tb, ra, rb, sparse, va->sparse(), vb->sparse());
          if (::testing::Test::HasFatalFailure()) return;
          // Only the first state is carried to the end of the block; the second is overwritten by
          // the copy made for the next one.
          zbm_parse_tail(a, &ta, &ra);
          a->src_done += a->block_raw;
          a->src_left -= a->block_raw;
        }
      }
    }
  }
}

// Each way count from 1 to 16 appears with narrow and with wide kernels. Buckets times ways stays
// within 2^18 table entries, as in 2^14 buckets of 16, or the validation at the start of the test
// would fail. History depths 0 and 1 leave no recent period to try, and a near span of 0 turns the
// near search off.
INSTANTIATE_TEST_SUITE_P(
    Members, KernelVsReference,
    ::testing::Values(KernelCase{false, 1, 14, 4, 2, 0}, KernelCase{false, 2, 16, 4, 1, 16},
                      KernelCase{false, 4, 12, 3, 0, 32}, KernelCase{false, 8, 10, 2, 0, 16},
                      KernelCase{false, 16, 9, 1, 0, 32}, KernelCase{true, 1, 16, 4, 0, 48},
                      KernelCase{true, 2, 15, 0, 3, 0}, KernelCase{true, 4, 16, 8, 0, 256},
                      KernelCase{true, 8, 15, 4, 0, 256}, KernelCase{true, 16, 14, 8, 0, 256},
                      KernelCase{true, 16, 8, 6, 1, 112}));

}  // namespace
