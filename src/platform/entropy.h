// `getentropy(buf, n)`: real equivalent, the kernel's random source. At most 256 bytes per call;
// more is EIO, as on the system.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result.h"

namespace vortle::platform {

Status getentropy(void* buf, std::size_t n);

// A random version-4 UUID from the same source, 36 lower-case characters
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), or the source's error.
Result<std::string> random_uuid();

}  // namespace vortle::platform
