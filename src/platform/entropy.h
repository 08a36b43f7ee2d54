// `getentropy(buf, n)`: real equivalent, the kernel's random source. At most 256 bytes per call;
// more is EIO, as on the system.
#pragma once

#include <cstddef>

#include "platform/result.h"

namespace vortle::platform {

Status getentropy(void* buf, std::size_t n);

}  // namespace vortle::platform
