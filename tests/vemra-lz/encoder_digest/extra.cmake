# The same table once more with the encoders held to AVX2, so a machine with wider vectors checks
# both paths.
add_test(NAME EncoderDigest.EveryLevelOnAvx2 COMMAND ${tname} --gtest_filter=EncoderDigest.*)
set_tests_properties(EncoderDigest.EveryLevelOnAvx2 PROPERTIES ENVIRONMENT VORTLE_VECTOR_ISA=avx2 TIMEOUT 120)
