#pragma once
// The compiler's vector intrinsics, for files that compile AVX-512 code.
// GCC 12's AVX-512 headers seed their masked builtins with a self-initialised "undefined"
// vector, which its uninitialised-use warnings then report inside the headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
