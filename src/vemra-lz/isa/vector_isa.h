#pragma once
// Which vector instruction set the encoders use, chosen once per process. Every path writes the
// same bytes; the wider one is only faster.

namespace vemra {

enum class VectorIsa {
  Avx2,    // the build's baseline
  Avx512,  // F, BW, DQ, VL and VBMI
};

// The widest set this machine runs, unless VORTLE_VECTOR_ISA=avx2 in the environment holds the
// process to AVX2 (how the tests run the narrower path on a wider machine). Read once.
VectorIsa vector_isa();

// Whether this machine runs AVX-512 (F, BW, DQ, VL, VBMI), whatever the environment says.
bool machine_has_avx512();

const char* vector_isa_name(VectorIsa isa);

}  // namespace vemra
