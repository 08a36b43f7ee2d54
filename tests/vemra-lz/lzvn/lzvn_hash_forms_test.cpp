// The hash strategy keeps buckets of 1, 2 or 4 slots as one word; above that, and for any
// count, as a ring behind a head. Both forms must write the same bytes, also when the output
// runs full part way.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vemra-lz/lzvn/lzvn_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
  std::string name;
  Bytes bytes;
};

// Inputs that exercise many candidates per bucket, long and short matches, backward extension
// and the cuts near the end.
std::vector<Input> inputs() {
  std::mt19937_64 rng(17);
  std::vector<Input> v;
  auto words = [&](size_t n, int vocabulary) {
    static const char* const kWords[] = {"the ",    "of ",   "and ",      "match ",
                                         "bucket ", "slot ", "position ", "literal ",
                                         "a ",      "to ",   "in ",       "is "};
    std::string s;
    while (s.size() < n) s += kWords[rng() % static_cast<uint64_t>(vocabulary)];
    s.resize(n);
    return Bytes(s.begin(), s.end());
  };
  v.push_back({"text_64k", words(65536, 12)});
  v.push_back({"few_words_20k", words(20000, 3)});
  Bytes small_alphabet(65536);
  for (auto& b : small_alphabet) b = static_cast<uint8_t>("abc"[rng() % 3]);
  v.push_back({"three_letters_64k", small_alphabet});
  Bytes records(40000);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i] = (i % 24 < 16) ? static_cast<uint8_t>(i % 24) : static_cast<uint8_t>(rng());
  }
  v.push_back({"records_40k", records});
  v.push_back({"one_value_5000", Bytes(5000, 0x41)});
  Bytes random(30000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  v.push_back({"random_30k", random});
  // A random block seen again: small tables have lost most of its positions by then, so the
  // first one still held extends far backward.
  for (size_t block : {1500, 3000, 6000}) {
    Bytes again(2 * block + 500);
    for (size_t i = 0; i < again.size(); ++i) again[i] = random[i < block ? i : i - block];
    v.push_back({"random_again_" + std::to_string(block), again});
  }
  // Overlapping pairs whose choice turns on the gain rule at distance 1536: a 4-byte match
  // at a distance around 1536, then one position later a 5-byte match from further back.
  Bytes distances(random.begin(), random.begin() + 20000);
  for (size_t at = 2100, k = 0; at + 64 < distances.size(); at += 40, ++k) {
    const size_t near = at - (1534 + k % 4);
    const size_t far = at + 1 - (1990 + k % 3);
    for (size_t j = 0; j < 3; ++j) distances[far + j] = distances[near + 1 + j];
    for (size_t j = 0; j < 4; ++j) distances[at + j] = distances[near + j];
    for (size_t j = 3; j < 5; ++j) distances[at + 1 + j] = distances[far + j];
  }
  v.push_back({"distances", distances});
  // Short ones, around the first scanned size and the end rules (20 and 24 bytes).
  for (size_t n : {8, 9, 12, 20, 21, 24, 25, 40, 100}) {
    v.push_back({"text_" + std::to_string(n), words(n, 2)});
  }
  return v;
}

uint64_t encode(bool ring, const Bytes& in, uint64_t capacity, int hash_bits, int ways,
                Bytes& out) {
  std::vector<uint64_t> area((vemralzvn_hash_tables_size(hash_bits, ways) + 7) / 8, 0x5A5A5A5A);
  auto* slots = reinterpret_cast<uint16_t*>(area.data());
  uint16_t* heads = slots + (static_cast<size_t>(ways) << hash_bits);
  out.assign(capacity + 16, 0xEE);
  return ring ? vemralzvn_hash_encode_ring(out.data(), capacity, in.data(), in.size(), hash_bits,
                                           ways, slots, heads)
              : vemralzvn_hash_encode(out.data(), capacity, in.data(), in.size(), hash_bits, ways,
                                      slots, heads);
}

TEST(LzvnHashForms, OneWordBucketsWriteTheRingFormsBytes) {
  for (const Input& input : inputs()) {
    const uint64_t full = vemralzvn_encode_bound(input.bytes.size());
    for (int ways : {1, 2, 4}) {
      for (int hash_bits : {10, 12, 16}) {
        // The bound, then capacities that cut the scan short at various points.
        for (uint64_t capacity : {full, full / 2, full / 3, full / 8, uint64_t{40}}) {
          Bytes word_out, ring_out;
          const uint64_t a = encode(false, input.bytes, capacity, hash_bits, ways, word_out);
          const uint64_t b = encode(true, input.bytes, capacity, hash_bits, ways, ring_out);
          ASSERT_EQ(a, b) << input.name << " ways " << ways << " bits " << hash_bits << " capacity "
                          << capacity;
          ASSERT_EQ(word_out, ring_out) << input.name << " ways " << ways << " bits " << hash_bits
                                        << " capacity " << capacity;
        }
      }
    }
  }
}

}  // namespace
