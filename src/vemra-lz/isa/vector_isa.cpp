/*
 * Settles the instruction set at the first request: the environment's limit comes first, then the
 * processor's feature bits, and the answer is kept for the process.
 */
#include "vemra-lz/isa/vector_isa.h"

#include <cstdlib>
#include <cstring>

namespace vemra {

bool machine_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vbmi");
}

namespace {

VectorIsa choose() {
  const char* limit = std::getenv("VORTLE_VECTOR_ISA");
  if (limit != nullptr && std::strcmp(limit, "avx2") == 0) return VectorIsa::Avx2;
  return machine_has_avx512() ? VectorIsa::Avx512 : VectorIsa::Avx2;
}

}  // namespace

VectorIsa vector_isa() {
  // A local static is initialised once even when several threads ask first.
  static const VectorIsa chosen = choose();
  return chosen;
}

const char* vector_isa_name(VectorIsa isa) { return isa == VectorIsa::Avx512 ? "avx512" : "avx2"; }

}  // namespace vemra
