/*
 * Checks the LZVN decoder against streams built here by hand, opcode by opcode. The builder
 * appends each opcode to the input and at once applies its effect to the expected output, so both
 * grow in step and a match can refer only to bytes already produced. Tests then compare the
 * decoder's result with that output, or feed truncated, malformed or random input and expect a
 * refusal or a result within bounds. Builder calls must run in stream order, because some opcodes
 * reuse the distance of the match before them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/decoders/decode_checks.h"
#include "platform/decoders/decoders.h"

namespace vortle::platform {
namespace {
namespace lzvn_cases {

using Bytes = std::vector<std::uint8_t>;

// Gives the decoded length, or nullopt when the stream is refused; an empty stream result is a
// length of 0, not nullopt.
std::optional<std::size_t> decode(const Bytes& src, Bytes& dst) {
  return decode_lzvn(std::span<const std::uint8_t>(src), std::span<std::uint8_t>(dst));
}

// Assembles LZVN opcodes field by field (the short forms carry at most 10 - 2 L match bytes) and
// keeps the bytes they must decode to, computed the plain way (one byte at a time), so that the
// decoder's wide copies are checked against it.
struct Lzvn {
  Bytes s;
  Bytes out;
  // Distance of the latest match, 0 until there is one. Forms that reuse it need an earlier match,
  // or copy() would read past the end of out.
  std::size_t prev = 0;

  void put(std::initializer_list<int> b) {
    for (int v : b) s.push_back(static_cast<std::uint8_t>(v));
  }
  void lits(const Bytes& l) {
    s.insert(s.end(), l.begin(), l.end());
    out.insert(out.end(), l.begin(), l.end());
  }
  // Needs 1 <= d <= out.size(). The source index moves with the growing output, so a match longer
  // than its distance repeats its own bytes: after "ab", d=1 and m=3 append "bbb".
  void copy(std::size_t d, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint8_t b = out[out.size() - d];
      out.push_back(b);
    }
    prev = d;
  }
  // Three literals, m=4, d=290 give 0xC9 0x22: 3<<6, 1<<3 and the distance's high bits 1, then
  // 290-256=34. High bits 6 and 7 would select the previous-distance and large forms, hence D <
  // 1536. A longer match than 10 - 2 L would run into other opcodes: L=2, M=7 would give 0xA0, a
  // medium form.
  void small_d(const Bytes& l, std::size_t m, std::size_t d) {  // L 0-3, M 3-10, D < 1536
    put({static_cast<int>((l.size() << 6) | ((m - 3) << 3) | (d >> 8)),
         static_cast<int>(d & 0xFF)});
    // Literals go out before the match, since the distance is counted from the output's end after
    // them.
    lits(l);
    copy(d, m);
  }
  // The five bits of m-3 are split: the top three go in the opcode, the low two beneath the
  // distance. Two literals, m=7, d=300 give w=1200 (0x4B0), so the bytes are 0xB1 0xB0 0x04.
  void medium_d(const Bytes& l, std::size_t m, std::size_t d) {  // L 0-3, M 3-34, D < 16384
    const std::size_t w = (d << 2) | ((m - 3) & 3);
    put({static_cast<int>(0xA0 | (l.size() << 3) | ((m - 3) >> 2)), static_cast<int>(w & 0xFF),
         static_cast<int>(w >> 8)});
    lits(l);
    copy(d, m);
  }
  void large_d(const Bytes& l, std::size_t m, std::size_t d) {  // L 0-3, M 3-10, D < 65536
    put({static_cast<int>((l.size() << 6) | ((m - 3) << 3) | 7), static_cast<int>(d & 0xFF),
         static_cast<int>(d >> 8)});
    lits(l);
    copy(d, m);
  }
  // At least one literal is required: with none, M=3 would give 6, the end marker, and M=4 would
  // give 0x0E, a no-op.
  void prev_d(const Bytes& l, std::size_t m) {  // L 1-3, M 3-10
    put({static_cast<int>((l.size() << 6) | ((m - 3) << 3) | 6)});
    lits(l);
    copy(prev, m);
  }
  // Lengths from 16 put m-16 in a second byte, so 16 is 0xF0 0 and 271 is 0xF0 255. A length of 0
  // would give a bare 0xF0 and make the next opcode be read as a length.
  void match(std::size_t m) {  // M 1-271, previous distance
    if (m < 16) {
      put({static_cast<int>(0xF0 | m)});
    } else {
      put({0xF0, static_cast<int>(m - 16)});
    }
    copy(prev, m);
  }
  void literal(const Bytes& l) {  // L 1-271
    if (l.size() < 16) {
      put({static_cast<int>(0xE0 | l.size())});
    } else {
      put({0xE0, static_cast<int>(l.size() - 16)});
    }
    lits(l);
  }
  void nop(int which) { put({which}); }
  // The marker is the opcode 6 and seven zero bytes, all of which belong to the stream.
  void end() { put({6, 0, 0, 0, 0, 0, 0, 0}); }
};

Bytes seq(std::size_t n, std::uint8_t first = 'a') {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i % 26);
  return b;
}

void expect_decodes(const Lzvn& z) {
  decode_checks::expect_decodes(decode_lzvn, z.s, z.out, 64, 0xCC);
}

TEST(DecodeLzvn, EndMarkerAloneIsEmpty) {
  Lzvn z;
  z.end();
  Bytes dst;
  EXPECT_EQ(decode(z.s, dst), std::optional<std::size_t>(0));
  Bytes none;
  // A source without an end marker is a failure, even when it has no bytes at all.
  EXPECT_EQ(decode(none, dst), std::nullopt);
}

TEST(DecodeLzvn, EveryOpcodeForm) {
  Lzvn z;
  z.literal(seq(5));         // small literal run
  z.literal(seq(16, 'A'));   // large literal run, shortest
  z.literal(seq(271, '0'));  // large literal run, longest
  z.small_d({}, 3, 1);       // small distance, no literals
  z.small_d({'x', 'y', 'z'}, 4, 290);
  z.nop(0x0E);
  z.prev_d({'p'}, 8);  // previous distance with one literal
  z.prev_d({'q', 'r', 's'}, 4);
  z.nop(0x16);
  z.match(1);  // small previous-distance match
  z.match(15);
  z.match(16);  // large previous-distance match
  // Adds 67750 bytes, so that the distances 16383 and 65535 below lie inside the output.
  for (int i = 0; i < 250; ++i) z.match(271);
  z.small_d({'x'}, 8, 1535);  // longest small distance
  z.medium_d({}, 34, 16383);  // longest medium distance and length
  z.medium_d({'m', 'n'}, 7, 300);
  z.large_d({}, 10, 65535);  // longest large distance
  z.large_d({'L', 'M', 'N'}, 3, 2);
  z.end();
  expect_decodes(z);
}

TEST(DecodeLzvn, OverlappingMatchesAtEveryShortDistance) {
  for (std::size_t d = 1; d <= 40; ++d) {
    for (std::size_t m : {3u, 9u, 10u, 17u, 64u, 271u}) {
      Lzvn z;
      z.literal(seq(d, 'k'));
      if (m <= 10) {
        z.small_d({}, m, d);
      } else {
        // Lengths over 10 do not fit the small form, so a short match sets the distance and the
        // next one reuses it.
        z.small_d({}, 3, d);
        z.match(m);
      }
      z.end();
      SCOPED_TRACE(testing::Message() << "d=" << d << " m=" << m);
      expect_decodes(z);
      // Exactly sized output: the tail copies cannot use any slack.
      Bytes exact(z.out.size());
      ASSERT_EQ(decode(z.s, exact), std::optional<std::size_t>(z.out.size()));
      EXPECT_EQ(exact, z.out);
    }
  }
}

TEST(DecodeLzvn, DistanceMustLieInsideTheOutput) {
  {
    Lzvn z;  // reaching exactly to the first byte is fine
    z.literal(seq(4));
    z.small_d({'a', 'b'}, 3, 6);
    z.end();
    expect_decodes(z);
  }
  struct Case {
    const char* what;
    Bytes s;
  };
  // In the first row four literals are followed by a distance of 5; in the medium row 0x40 >> 2 is
  // a distance of 16.
  const Case cases[] = {
      {"one past the start", {0xE4, 1, 2, 3, 4, 0x00, 5, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"past the start with literals", {0xE2, 1, 2, 0x80, 5, 3, 4, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"distance zero", {0xE4, 1, 2, 3, 4, 0x00, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"large distance", {0xE4, 1, 2, 3, 4, 0x07, 0x00, 0x01, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"medium distance", {0xE4, 1, 2, 3, 4, 0xA0, 0x40, 0x00, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"previous before any match", {0xE4, 1, 2, 3, 4, 0xF3, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"previous with literals before any match", {0x46, 9, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"large match before any match", {0xE4, 1, 2, 3, 4, 0xF0, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (std::size_t room : {1024u, 12u}) {  // far from the output's end, and near it
      Bytes dst(room);
      EXPECT_EQ(decode(c.s, dst), std::nullopt) << c.what << ", room " << room;
    }
  }
}

TEST(DecodeLzvn, UndefinedOpcodesAreRejected) {
  // With no literals and low bits 6, only 0x06, 0x0E and 0x16 have a meaning; these are the other
  // five.
  Bytes undefined = {0x1E, 0x26, 0x2E, 0x36, 0x3E};
  for (int c = 0x70; c < 0x80; ++c) undefined.push_back(static_cast<std::uint8_t>(c));
  for (int c = 0xD0; c < 0xE0; ++c) undefined.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t c : undefined) {
    // Behind a valid match, so a defined opcode with this byte would decode.
    Bytes s = {0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 4, c, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    Bytes dst(1024);
    EXPECT_EQ(decode(s, dst), std::nullopt) << std::hex << int(c);
  }
}

// Decodes to 94 bytes. The match of 30 reuses distance 7, and prev_d reuses 25.
Lzvn sample_stream() {
  Lzvn z;
  z.literal(seq(20));
  z.small_d({'1'}, 5, 7);
  z.nop(0x0E);
  z.match(30);
  z.medium_d({'2', '3'}, 20, 25);
  z.prev_d({'4', '5', '6'}, 4);
  z.large_d({}, 6, 40);
  z.literal(seq(3, 'Q'));
  z.end();
  return z;
}

TEST(DecodeLzvn, EveryPrefixIsRejected) {
  const Lzvn z = sample_stream();
  // The spare room means a prefix can fail only for its missing input, not for lack of output
  // space.
  decode_checks::expect_prefixes_rejected(decode_lzvn, z.s, z.out.size() + 64);
  // Bytes after the end marker are not part of the stream.
  Bytes longer = z.s;
  longer.insert(longer.end(), {0xFF, 0x00, 0x12});
  Bytes dst(z.out.size());
  EXPECT_EQ(decode(longer, dst), std::optional<std::size_t>(z.out.size()));
}

TEST(DecodeLzvn, OutputThatDoesNotFitIsRejected) {
  const Lzvn z = sample_stream();
  decode_checks::expect_small_outputs_rejected(decode_lzvn, z.s, z.out.size());
  std::span<std::uint8_t> none;
  EXPECT_EQ(decode_lzvn(z.s, none), std::nullopt);
}

TEST(DecodeLzvn, RandomOpcodeSequencesMatchThePlainCopy) {
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 120; ++round) {
    Lzvn z;
    // Starting with literals keeps the output non-empty, so a distance of 1 is valid from the
    // first match on.
    z.literal(seq(pick(1, 271), static_cast<std::uint8_t>(pick(0, 255))));
    while (z.out.size() < 60000) {
      const std::size_t have = z.out.size();
      Bytes l(pick(0, 3));
      for (auto& b : l) b = static_cast<std::uint8_t>(rng());
      // Upper bound for a distance, as the opcode's own literals can be matched too.
      const std::size_t after = have + l.size();
      switch (pick(0, 5)) {
        case 0:
          z.small_d(l, pick(3, 10 - 2 * l.size()), pick(1, std::min<std::size_t>(1535, after)));
          break;
        case 1:
          z.medium_d(l, pick(3, 34), pick(1, std::min<std::size_t>(16383, after)));
          break;
        case 2:
          z.large_d(l, pick(3, 10 - 2 * l.size()), pick(1, std::min<std::size_t>(65535, after)));
          break;
        case 3:
          // A turn without literals or an earlier match adds nothing; the loop just draws again.
          if (z.prev != 0 && !l.empty()) z.prev_d(l, pick(3, 10 - 2 * l.size()));
          break;
        case 4:
          if (z.prev != 0) z.match(pick(1, 271));
          break;
        default: {
          Bytes r(pick(1, 271));
          for (auto& b : r) b = static_cast<std::uint8_t>(rng());
          z.literal(r);
        }
      }
    }
    z.end();
    expect_decodes(z);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(DecodeLzvn, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  Bytes dst(4096);
  for (int round = 0; round < 3000; ++round) {
    // At least one byte, so s[0] exists below.
    Bytes s(1 + rng() % 300);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    if (round % 2) s[0] = 0xE0 | (rng() % 16);  // start with literals so matches can land
    auto r = decode(s, dst);
    if (r) {
      EXPECT_LE(*r, dst.size());
    }
  }
}

}  // namespace lzvn_cases
}  // namespace
}  // namespace vortle::platform
