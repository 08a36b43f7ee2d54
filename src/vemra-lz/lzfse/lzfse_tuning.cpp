/*
 * Reads both settings through the state's optimal work record, clearing the outputs when no
 * scratch exists so callers see no stale values.
 */
#include "vemra-lz/lzfse/lzfse_tuning.h"

#include "vemra-lz/lzfse/lzfse_optimal.h"

bool vemralzfse_tuning_of(const vemralzfse_state* s, int32_t* rounds, uint8_t** symbols) {
  const vemralzfse_optimal_work* w = s->optimal_work;
  if (w == nullptr || w->symbol_scratch == nullptr) {
    *rounds = 0;
    *symbols = nullptr;
    return false;
  }
  *rounds = w->tuning_rounds;
  *symbols = w->symbol_scratch;
  return true;
}
