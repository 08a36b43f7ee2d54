#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/decoders/decode_checks.h"
#include "platform/decoders/decoders.h"

namespace vortle::platform {
namespace {
namespace lzfse_cases {

using Bytes = std::vector<std::uint8_t>;

std::optional<std::size_t> decode(const Bytes& src, Bytes& dst) {
  return decode_lzfse(std::span<const std::uint8_t>(src), std::span<std::uint8_t>(dst));
}

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_magic(Bytes& b, const char* m) { b.insert(b.end(), m, m + 4); }

// Forward bit writer, least significant bit first, as the block encoder writes its streams.
struct BitWriter {
  Bytes out;
  std::uint64_t acc = 0;
  int n = 0;
  void push(std::uint32_t v, int bits) {
    if (bits == 0) return;
    acc |= static_cast<std::uint64_t>(v & ((1ull << bits) - 1)) << n;
    n += bits;
    while (n >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  int finish() {  // answers the final bits value, -7..0
    if (n == 0) return 0;
    out.push_back(static_cast<std::uint8_t>(acc));
    const int final_bits = n - 8;
    acc = 0;
    n = 0;
    return final_bits;
  }
};

// An FSE encoder built from the encoder's side of the format: for a symbol of frequency f at
// cumulative offset o, k is the shift with N <= f << k < 2N and s0 = (f << k) - N; from state s
// it writes k bits when s >= s0 and moves to o + ((s + N) >> k) - f, else k - 1 bits and moves to
// o + (2N >> k) - f + (s >> (k - 1)).
struct FseEncoder {
  int nstates;
  std::vector<int> freq, cum;
  FseEncoder(int n, const std::vector<int>& f) : nstates(n), freq(f), cum(f.size()) {
    int o = 0;
    for (std::size_t s = 0; s < f.size(); ++s) {
      cum[s] = o;
      o += f[s];
    }
  }
  void encode(std::uint32_t& state, int sym, BitWriter& w) const {
    const int f = freq[sym];
    EXPECT_GT(f, 0);
    int k = 0;
    while ((f << k) < nstates) ++k;
    const int s0 = (f << k) - nstates;
    const int s = static_cast<int>(state);
    if (s >= s0) {
      w.push(static_cast<std::uint32_t>(s), k);
      state = static_cast<std::uint32_t>(cum[sym] + ((s + nstates) >> k) - f);
    } else {
      w.push(static_cast<std::uint32_t>(s), k - 1);
      state = static_cast<std::uint32_t>(cum[sym] + ((2 * nstates) >> k) - f + (s >> (k - 1)));
    }
  }
};

// Frequencies that add up to n: proportional to the counts, every used symbol at least 1.
std::vector<int> normalise(const std::vector<int>& counts, int n) {
  std::vector<int> f(counts.size());
  long total = 0;
  for (int c : counts) total += c;
  if (total == 0) {
    f[0] = n;
    return f;
  }
  int sum = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == 0) continue;
    f[s] = std::max<int>(1, static_cast<int>(static_cast<long>(counts[s]) * n / total));
    sum += f[s];
  }
  while (sum != n) {
    const auto big = std::max_element(f.begin(), f.end()) - f.begin();
    if (sum < n) {
      f[big] += n - sum;
      sum = n;
    } else {
      const int take = std::min(sum - n, f[big] - 1);
      f[big] -= take;
      sum -= take;
      if (take == 0) {
        for (auto& v : f) {
          if (v > 1 && sum > n) --v, --sum;
        }
      }
    }
  }
  return f;
}

const int kLBase[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
const int kLBits[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
const int kMBase[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
const int kMBits[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};

int l_symbol(int v) {
  int s = 19;
  while (kLBase[s] > v) --s;
  return s;
}
int m_symbol(int v) {
  int s = 19;
  while (kMBase[s] > v) --s;
  return s;
}
// The D symbol of v: with t = v + 4 and e = floor(log2 t), 4 (e - 2) + ((t >> (e - 2)) & 3).
int d_symbol(int v) {
  const int t = v + 4;
  int e = 0;
  while ((t >> (e + 1)) != 0) ++e;
  return 4 * (e - 2) + ((t >> (e - 2)) & 3);
}
int d_base(int s) { return ((4 + s % 4) << (s / 4)) - 4; }

// The variable-length code of a header frequency (value, bit count).
std::pair<std::uint32_t, int> freq_code(int v) {
  if (v < 2) return {static_cast<std::uint32_t>(v << 1), 2};
  if (v < 4) return {static_cast<std::uint32_t>(1 | ((v - 2) << 2)), 3};
  if (v < 8) return {static_cast<std::uint32_t>(3 | ((v - 4) << 3)), 5};
  if (v < 24) return {static_cast<std::uint32_t>(7 | ((v - 8) << 4)), 8};
  return {static_cast<std::uint32_t>(15 | ((v - 24) << 4)), 14};
}

struct Entry {
  Bytes lits;
  int m;
  int d;  // the real distance; the block codes a repeat as 0
};

// Knobs for malformed blocks.
struct Tamper {
  int freq_index = -1;  // add 1 to this frequency (the table no longer adds up)
  int literal_state_add = 0;
  int l_state_value = -1;
  bool no_padding_literals = false;
  bool omit_tables = false;
  int raw_add = 0;
};

// One compressed block: "bvx2" (or the fixed "bvx1" record) from entries.
Bytes block(const std::vector<Entry>& entries, bool v1 = false, const Tamper& t = {}) {
  Bytes lits;
  std::vector<int> ls, ms, ds;
  int prev = 0;
  std::uint32_t raw = 0;
  for (const Entry& e : entries) {
    lits.insert(lits.end(), e.lits.begin(), e.lits.end());
    ls.push_back(static_cast<int>(e.lits.size()));
    ms.push_back(e.m);
    ds.push_back(e.d == prev ? 0 : e.d);
    prev = e.d;
    raw += static_cast<std::uint32_t>(e.lits.size() + e.m);
  }
  if (!t.no_padding_literals) {
    while (lits.size() % 4) lits.push_back(0);
  }
  std::vector<int> lc(20), mc(20), dc(64), litc(256);
  for (std::size_t i = 0; i < ls.size(); ++i) {
    ++lc[l_symbol(ls[i])];
    ++mc[m_symbol(ms[i])];
    ++dc[d_symbol(ds[i])];
  }
  for (auto b : lits) ++litc[b];
  const auto lf = normalise(lc, 64), mf = normalise(mc, 64), df = normalise(dc, 256),
             litf = normalise(litc, 1024);
  std::vector<int> all;
  all.insert(all.end(), lf.begin(), lf.end());
  all.insert(all.end(), mf.begin(), mf.end());
  all.insert(all.end(), df.begin(), df.end());
  all.insert(all.end(), litf.begin(), litf.end());

  // Literal stream: last to first, literal i with state i mod 4.
  const FseEncoder le(1024, litf);
  std::uint32_t st[4] = {0, 0, 0, 0};
  BitWriter lw;
  for (std::size_t i = lits.size(); i >= 4; i -= 4) {
    for (int k = 3; k >= 0; --k) le.encode(st[k], lits[i - 4 + k], lw);
  }
  const int lit_bits = lw.finish();
  // L/M/D stream after 8 zero bytes: last entry first; D extra bits, D, M extra, M, L extra, L.
  const FseEncoder lenc(64, lf), menc(64, mf), denc(256, df);
  std::uint32_t lst = 0, mst = 0, dst = 0;
  BitWriter mw;
  for (std::size_t i = ls.size(); i-- > 0;) {
    const int dsym = d_symbol(ds[i]);
    mw.push(static_cast<std::uint32_t>(ds[i] - d_base(dsym)), dsym / 4);
    denc.encode(dst, dsym, mw);
    const int msym = m_symbol(ms[i]);
    mw.push(static_cast<std::uint32_t>(ms[i] - kMBase[msym]), kMBits[msym]);
    menc.encode(mst, msym, mw);
    const int lsym = l_symbol(ls[i]);
    mw.push(static_cast<std::uint32_t>(ls[i] - kLBase[lsym]), kLBits[lsym]);
    lenc.encode(lst, lsym, mw);
  }
  const int lmd_bits = mw.finish();
  Bytes lmd(8, 0);
  lmd.insert(lmd.end(), mw.out.begin(), mw.out.end());

  if (t.freq_index >= 0) all[t.freq_index] += 1;
  st[0] += t.literal_state_add;
  if (t.l_state_value >= 0) lst = t.l_state_value;
  raw += t.raw_add;

  Bytes b;
  if (v1) {
    put_magic(b, "bvx1");
    put32(b, raw);
    put32(b, static_cast<std::uint32_t>(lw.out.size() + lmd.size()));
    put32(b, static_cast<std::uint32_t>(lits.size()));
    put32(b, static_cast<std::uint32_t>(ls.size()));
    put32(b, static_cast<std::uint32_t>(lw.out.size()));
    put32(b, static_cast<std::uint32_t>(lmd.size()));
    put32(b, static_cast<std::uint32_t>(lit_bits));
    for (auto s : st) put16(b, s);
    put32(b, static_cast<std::uint32_t>(lmd_bits));
    put16(b, lst);
    put16(b, mst);
    put16(b, dst);
    for (int f : all) put16(b, static_cast<std::uint32_t>(f));
    put16(b, 0);  // the record's alignment padding
    EXPECT_EQ(b.size(), 772u);
  } else {
    BitWriter fw;
    if (!t.omit_tables) {
      for (int f : all) {
        auto [code, bits] = freq_code(f);
        fw.push(code, bits);
      }
      fw.finish();
    }
    const std::uint64_t v0 = lits.size() | (static_cast<std::uint64_t>(lw.out.size()) << 20) |
                             (static_cast<std::uint64_t>(ls.size()) << 40) |
                             (static_cast<std::uint64_t>(lit_bits + 7) << 60);
    const std::uint64_t v1f = st[0] | (static_cast<std::uint64_t>(st[1]) << 10) |
                              (static_cast<std::uint64_t>(st[2]) << 20) |
                              (static_cast<std::uint64_t>(st[3]) << 30) |
                              (static_cast<std::uint64_t>(lmd.size()) << 40) |
                              (static_cast<std::uint64_t>(lmd_bits + 7) << 60);
    const std::uint64_t v2 = (32 + fw.out.size()) | (static_cast<std::uint64_t>(lst) << 32) |
                             (static_cast<std::uint64_t>(mst) << 42) |
                             (static_cast<std::uint64_t>(dst) << 52);
    put_magic(b, "bvx2");
    put32(b, raw);
    for (std::uint64_t v : {v0, v1f, v2}) {
      put32(b, static_cast<std::uint32_t>(v));
      put32(b, static_cast<std::uint32_t>(v >> 32));
    }
    b.insert(b.end(), fw.out.begin(), fw.out.end());
  }
  b.insert(b.end(), lw.out.begin(), lw.out.end());
  b.insert(b.end(), lmd.begin(), lmd.end());
  return b;
}

// What entries decode to, one byte at a time, appended to out.
void apply(const std::vector<Entry>& entries, Bytes& out) {
  for (const Entry& e : entries) {
    out.insert(out.end(), e.lits.begin(), e.lits.end());
    for (int i = 0; i < e.m; ++i) {
      const std::uint8_t b = out[out.size() - static_cast<std::size_t>(e.d)];
      out.push_back(b);
    }
  }
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Stream {
  Bytes s, out;
  void compressed(const std::vector<Entry>& e, bool v1 = false) {
    const Bytes b = block(e, v1);
    s.insert(s.end(), b.begin(), b.end());
    apply(e, out);
  }
  void raw(const Bytes& r) {
    put_magic(s, "bvx-");
    put32(s, static_cast<std::uint32_t>(r.size()));
    s.insert(s.end(), r.begin(), r.end());
    out.insert(out.end(), r.begin(), r.end());
  }
  // An LZVN block: the payload is an LZVN stream, `yields` the bytes it decodes to.
  void lzvn(const Bytes& payload, const Bytes& yields) {
    put_magic(s, "bvxn");
    put32(s, static_cast<std::uint32_t>(yields.size()));
    put32(s, static_cast<std::uint32_t>(payload.size()));
    s.insert(s.end(), payload.begin(), payload.end());
    out.insert(out.end(), yields.begin(), yields.end());
  }
  void end() { put_magic(s, "bvx$"); }
};

void expect_decodes(const Stream& z) {
  decode_checks::expect_decodes(decode_lzfse, z.s, z.out, 32, 0xAB);
}

std::vector<Entry> sample_entries() {
  return {
      {text("the quick brown fox "), 0, 1},
      {text("jumps"), 4, 20},  // "the " again... from 20 back
      {text("x"), 12, 1},      // a run of one byte, overlapping
      {{}, 9, 1},              // a repeat of the previous distance
      {text("over the lazy dog"), 30, 47},
      {text("!?"), 0, 47},  // 45 literals: the block pads them to 48
  };
}

TEST(DecodeLzfse, EndOfStreamAloneIsEmpty) {
  Stream z;
  z.end();
  Bytes none;
  EXPECT_EQ(decode(z.s, none), std::optional<std::size_t>(0));
  Bytes empty;
  EXPECT_EQ(decode(empty, none), std::nullopt);
}

TEST(DecodeLzfse, EveryBlockKindAndMatchesAcrossBlocks) {
  Stream z;
  z.raw(text("raw block bytes, "));
  z.compressed(sample_entries());
  // LZVN: 4 literals, then 8 bytes from 30 back (into the compressed block's output).
  z.lzvn({0xE4, 'v', 'n', '!', ' ', 0x28, 30, 6, 0, 0, 0, 0, 0, 0, 0}, {});
  {
    Bytes tail = z.out;  // let the model compute what the LZVN block yields
    tail.insert(tail.end(), {'v', 'n', '!', ' '});
    for (int i = 0; i < 8; ++i) tail.push_back(tail[tail.size() - 30]);
    const std::size_t yields = tail.size() - z.out.size();
    const std::size_t at = z.s.size() - 15 - 8;  // the raw size field of the "bvxn" header
    z.s[at] = static_cast<std::uint8_t>(yields);
    z.out = tail;
  }
  z.compressed({{text("v1"), 40, 60}, {text("end"), 5, 3}}, /*v1=*/true);
  z.raw({});
  z.end();
  expect_decodes(z);
  // Bytes after the end-of-stream block are not part of the stream.
  Stream longer = z;
  longer.s.insert(longer.s.end(), {1, 2, 3, 4, 5});
  expect_decodes(longer);
}

TEST(DecodeLzfse, ValueRangesOfEveryTable) {
  // Longest L (315) and M (2359), every L and M symbol, distances over the D symbols.
  std::mt19937 rng(4);
  Bytes seed(400);
  for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
  std::vector<Entry> e = {{Bytes(seed.begin(), seed.begin() + 315), 2359, 1}};
  for (int l : {0, 1, 15, 16, 19, 20, 27, 28, 59, 60, 314}) {
    for (int m : {1, 3, 15, 16, 23, 24, 55, 56, 311, 312, 2000}) {
      e.push_back({Bytes(seed.begin(), seed.begin() + l), m, 1 + (l * 7 + m) % 300});
    }
  }
  for (int d : {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 100, 1000, 4095, 4096, 20000, 65535}) {
    e.push_back({Bytes(1, 'd'), 10, d});
  }
  Stream z;
  z.raw(Bytes(70000, 'r'));
  z.compressed(e);
  z.end();
  expect_decodes(z);
}

TEST(DecodeLzfse, BlockAtTheEncoderLimits) {
  // 9992 entries and 39984 literals, the most one block of the encoder holds.
  std::mt19937 rng(8);
  std::vector<Entry> e;
  for (int i = 0; i < 9992; ++i) {
    Entry x{Bytes(i < 9984 ? 4 : 0), 3 + static_cast<int>(rng() % 5), 1 + static_cast<int>(i % 97)};
    for (auto& c : x.lits) c = static_cast<std::uint8_t>(rng());
    e.push_back(x);
  }
  Stream z;
  z.compressed(e);
  z.end();
  expect_decodes(z);
}

TEST(DecodeLzfse, EntriesWithoutLiteralsNearTheOutputEnd) {
  // With 15 bytes left a wide move of no literals would still write 16.
  for (int m = 1; m <= 20; ++m) {
    Stream z;
    z.compressed({{text("abcde"), 0, 1}, {{}, 7, 2}, {{}, m, 1}});
    z.end();
    expect_decodes(z);
  }
}

TEST(DecodeLzfse, SingleSymbolTablesTakeNoBits) {
  // All literals equal and every entry alike: each table holds one symbol with all the states.
  std::vector<Entry> e(50, Entry{Bytes(8, 'z'), 5, 8});
  Stream z;
  z.compressed(e);
  z.end();
  expect_decodes(z);
}

TEST(DecodeLzfse, RandomBlocksDecode) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    Stream z;
    const int blocks = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < blocks; ++b) {
      std::vector<Entry> e;
      const int n = 1 + static_cast<int>(rng() % 600);
      std::size_t have = z.out.size();
      for (int i = 0; i < n; ++i) {
        Entry x;
        x.lits.resize(rng() % (have == 0 ? 40 : 20) + (have == 0 ? 1 : 0));
        const int alphabet = 1 + static_cast<int>(rng() % 256);
        for (auto& c : x.lits) c = static_cast<std::uint8_t>(rng() % alphabet);
        have += x.lits.size();
        x.m = rng() % 4 == 0 ? 0 : static_cast<int>(3 + rng() % (rng() % 8 == 0 ? 2300 : 30));
        x.d = (!e.empty() && rng() % 4 == 0)
                  ? e.back().d
                  : 1 + static_cast<int>(rng() % std::min<std::size_t>(have, 70000));
        if (x.d > static_cast<int>(have)) x.d = static_cast<int>(have);
        if (x.lits.empty() && x.m == 0) x.m = 3;
        have += x.m;
        e.push_back(x);
      }
      if (rng() % 5 == 0) {
        Bytes r(rng() % 300);
        for (auto& c : r) c = static_cast<std::uint8_t>(rng());
        z.raw(r);
      }
      z.compressed(e, rng() % 6 == 0);
    }
    z.end();
    expect_decodes(z);
    if (::testing::Test::HasFailure()) return;
  }
}

Stream sample_stream() {
  Stream z;
  z.compressed(sample_entries());
  z.raw(text("tail"));
  z.end();
  return z;
}

TEST(DecodeLzfse, PrefixesAndSmallOutputsAreRejected) {
  const Stream z = sample_stream();
  decode_checks::expect_prefixes_rejected(decode_lzfse, z.s, z.out.size() + 64);
  decode_checks::expect_small_outputs_rejected(decode_lzfse, z.s, z.out.size());
}

TEST(DecodeLzfse, MalformedBlocksAreRejected) {
  struct Case {
    const char* what;
    Tamper t;
  };
  Case cases[] = {
      {"L table over its states", {}},
      {"M table over", {}},
      {"D table over", {}},
      {"literal table over", {}},
      {"literal state moved", {}},
      {"L state beyond 64", {}},
      {"literals not padded", {}},
      {"tables omitted", {}},
      {"raw size not the entries' sum", {}},
  };
  cases[0].t.freq_index = 0;
  cases[1].t.freq_index = 20 + 3;
  cases[2].t.freq_index = 40;
  cases[3].t.freq_index = 104 + 'o';
  cases[4].t.literal_state_add = 1;
  cases[5].t.l_state_value = 64;
  cases[6].t.no_padding_literals = true;
  cases[7].t.omit_tables = true;
  cases[8].t.raw_add = 1;
  for (const Case& c : cases) {
    Bytes s = block(sample_entries(), false, c.t);
    put_magic(s, "bvx$");
    Bytes dst(4096);
    EXPECT_EQ(decode(s, dst), std::nullopt) << c.what;
  }

  Bytes dst(4096);
  {
    Bytes s = {'b', 'v', 'x', '3', 0, 0, 0, 0, 'b', 'v', 'x', '$'};
    EXPECT_EQ(decode(s, dst), std::nullopt) << "unknown magic";
  }
  {
    // A match reaching before the start of the output.
    Bytes s = block({{text("abc"), 5, 4}});
    put_magic(s, "bvx$");
    EXPECT_EQ(decode(s, dst), std::nullopt) << "distance before the output";
    Bytes ok = block({{text("abc"), 5, 3}});
    put_magic(ok, "bvx$");
    EXPECT_EQ(decode(ok, dst), std::optional<std::size_t>(8));
  }
  {
    // An entry that yields nothing is never written; one into an empty output neither.
    Bytes s = block({{text("ab"), 0, 1}, {{}, 0, 1}, {text("cd"), 0, 1}});
    put_magic(s, "bvx$");
    EXPECT_EQ(decode(s, dst), std::nullopt) << "empty entry";
    Bytes e = block({{{}, 0, 1}});
    put_magic(e, "bvx$");
    Bytes none;
    EXPECT_EQ(decode(e, none), std::nullopt) << "empty entry, empty output";
  }
  {
    // An LZVN block must yield exactly its raw size and end with its end-of-stream opcode.
    const Bytes lz = {0xE3, 'a', 'b', 'c', 6, 0, 0, 0, 0, 0, 0, 0};
    for (int raw : {2, 3, 4}) {
      Stream z;
      z.lzvn(lz, Bytes(static_cast<std::size_t>(raw), 0));
      z.end();
      EXPECT_EQ(decode(z.s, dst).has_value(), raw == 3) << "lzvn raw " << raw;
    }
    Stream z;
    z.lzvn(Bytes(lz.begin(), lz.end() - 1), text("abc"));
    z.end();
    EXPECT_EQ(decode(z.s, dst), std::nullopt) << "lzvn payload cut";
  }
  {
    // Flipped bits anywhere in a compressed block never decode to more than the output.
    const Stream z = sample_stream();
    for (std::size_t at = 0; at < z.s.size(); ++at) {
      for (int bit : {0, 3, 7}) {
        Bytes s = z.s;
        s[at] ^= static_cast<std::uint8_t>(1 << bit);
        Bytes small(z.out.size() + 8);
        auto r = decode(s, small);
        if (r) {
          EXPECT_LE(*r, small.size());
        }
      }
    }
  }
}

}  // namespace lzfse_cases
}  // namespace
}  // namespace vortle::platform
