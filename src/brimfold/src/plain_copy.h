// Restoring's copy and its proof: the bytes of a compressed clone, decoded by the file system,
// written into a second clone that has lost its compressed form, and the proof, before that clone
// may take the file's place, that it holds exactly those bytes and nothing of the form.
#pragma once

#include <cstdint>
#include <string>

#include "brimfold/src/error.h"
#include "brimfold/src/staging.h"

namespace vortle::brimfold {

// What the copy wrote: the logical size, and the CRC-32 of the bytes as they were decoded.
struct PlainCopy {
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
};

// Takes the compressed form off `target` (the compressed flag, every other flag kept, the
// resource fork and the decmpfs attribute), writes the decoded bytes of `reader` (a compressed
// clone) into it and puts the target's times back. The reader must decode as a compressed file
// and yield exactly its logical size: a copy that ends sooner is an error, never a shorter file.
// With `check`, the copy is read back before the times are set and must give the checksum of what
// was decoded, and the target is proved through its descriptor: a plain regular file of the
// copy's length with the flags of the file it was staged from less the compressed flag, no
// resource fork and no decmpfs attribute.
IoResult<PlainCopy> copy_plain(const StagedClone& reader, const StagedClone& target, bool check);

}  // namespace vortle::brimfold
