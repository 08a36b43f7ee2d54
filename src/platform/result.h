// How the platform layer reports failure: the system error number (errno), as the calls it stands
// in for do. A call that answers a value gives Result<T>; one that answers nothing gives Status.
// Real Linux: errno values are Linux's own (ENOATTR is ENODATA here, EDQUOT is 122).
#pragma once

#include <cerrno>
#include <expected>

#ifndef ENOATTR
#define ENOATTR ENODATA  // the system's "no such attribute"
#endif

namespace vortle::platform {

template <class T>
using Result = std::expected<T, int>;
using Status = std::expected<void, int>;

// The current errno as a failed result.
inline std::unexpected<int> last_error() { return std::unexpected<int>(errno); }
inline std::unexpected<int> fail(int err) { return std::unexpected<int>(err); }

}  // namespace vortle::platform
