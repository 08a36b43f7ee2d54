#include "platform/entropy.h"

#include <unistd.h>

namespace vortle::platform {

Status getentropy(void* buf, std::size_t n) {
  if (n > 256) return fail(EIO);
  if (::getentropy(buf, n) != 0) return last_error();
  return {};
}

}  // namespace vortle::platform
