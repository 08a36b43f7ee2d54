// What a finished run keeps: nothing of its encoders' scratch and none of the read buffers it
// pooled for its next file, so the window's memory goes back down after every run.
#include "brimfold/src/codec.h"
#include "brimfold/src/read_buffers.h"
#include "run_fixture.h"

namespace run_test {
namespace {

class RunMemory : public RunTest {};

TEST_F(RunMemory, ARunGivesBackItsScratchAndItsPooledReadBuffers) {
  const fs::path dir = root_ / "data";
  for (int i = 0; i < 6; ++i)
    write_old(dir / ("f" + std::to_string(i) + ".txt"), compressible(900000, i + 1));
  RunOutput run = process({dir.string()}, "compress");
  ASSERT_TRUE(run.outcome.contains("ok")) << run.outcome;
  EXPECT_EQ(run.done()["compressedCount"], 6);
  EXPECT_EQ(vortle::brimfold::thread_scratch_bytes(), 0u);
  EXPECT_EQ(vortle::brimfold::ReadBufferPool::global().pooled(), 0u);
  EXPECT_EQ(vortle::brimfold::ReadBufferPool::global().leased(), 0u);

  // Buffers pooled between files come back into use in the next run as before.
  run = process({dir.string()}, "restore");
  ASSERT_TRUE(run.outcome.contains("ok")) << run.outcome;
  EXPECT_EQ(read_file(dir / "f0.txt"), compressible(900000, 1));
  EXPECT_EQ(vortle::brimfold::ReadBufferPool::global().pooled(), 0u);
}

}  // namespace
}  // namespace run_test
