/*
 * Walks the marker segments of a JPEG held in memory, without decoding pixels, to find where the
 * image ends and how many colour components its first frame declares. Both facts feed the
 * yes-or-no answer on whether a JPEG may be transcoded. The component count also selects a table
 * of progressive scan scripts, from which a trial level takes a leading part. The functions keep
 * no state, and malformed data gives an empty or incomplete result.
 */
#include "images/jpeg.h"

namespace vortle::images {

namespace {

std::uint8_t at(std::string_view d, std::size_t i) { return static_cast<std::uint8_t>(d[i]); }

// Markers without a length field: reading the two bytes after one as a length would throw the walk
// off.
bool is_standalone(std::uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD7); }

// C4, C8 and CC lie in the frame-header range but are not frame headers: C4 holds Huffman tables,
// CC arithmetic-coding conditioning, and C8 is reserved.
bool is_frame_header(std::uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Walks the markers before the first scan: the first frame header's component-count byte, or
// none when the walk ends first (SOI, EOI, SOS, a malformed marker or the end of the data).
// `sof_found` tells a frame header without a readable count from no frame header.
std::optional<std::uint8_t> first_frame_components(std::string_view d, bool& sof_found,
                                                   std::size_t min_length) {
  sof_found = false;
  // Callers have already checked the two SOI bytes.
  std::size_t p = 2;
  while (p + 1 < d.size()) {
    if (at(d, p) != 0xFF) return std::nullopt;
    const std::uint8_t code = at(d, p + 1);
    if (code == 0xD8 || code == 0xD9 || code == 0xDA) return std::nullopt;
    if (is_standalone(code)) {
      p += 2;
      continue;
    }
    if (code == 0xFF) {
      p += 1;
      continue;
    }
    if (p + 3 >= d.size()) return std::nullopt;
    const std::size_t len = (std::size_t{at(d, p + 2)} << 8) | at(d, p + 3);
    if (len < 2) return std::nullopt;
    if (is_frame_header(code)) {
      sof_found = true;
      // From the FF at p: marker 2 bytes, length 2, precision 1, height 2, width 2, so the count
      // is at p + 9. The length counts itself, hence 8 is the least that reaches the count.
      if (len >= min_length && p + 9 < d.size()) return at(d, p + 9);
      return std::nullopt;
    }
    // The length leaves out the marker's two bytes: FF E0 00 10 moves p by 18.
    p += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

// On success the end is the offset just past EOI, so it never exceeds the data size. Every scan is
// walked, since a progressive file has several.
JpegStructure check_jpeg_structure(std::string_view d) {
  if (d.size() <= 2 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return {};
  std::size_t p = 2;
  for (;;) {
    if (p + 1 >= d.size() || at(d, p) != 0xFF) return {};
    const std::uint8_t code = at(d, p + 1);
    if (is_standalone(code)) {
      p += 2;
      continue;
    }
    // Fill byte: step by one, as the next FF may start the real marker.
    if (code == 0xFF) {
      p += 1;
      continue;
    }
    if (code == 0xD9) return {true, p + 2};
    if (p + 3 >= d.size()) return {};
    const std::size_t len = (std::size_t{at(d, p + 2)} << 8) | at(d, p + 3);
    if (len < 2 || p + 2 + len > d.size()) return {};
    p += 2 + len;
    if (code != 0xDA) continue;
    // Entropy-coded data up to the next marker that is not part of it.
    for (;;) {
      while (p < d.size() && at(d, p) != 0xFF) ++p;
      if (p >= d.size() || p + 1 >= d.size()) return {};
      const std::uint8_t next = at(d, p + 1);
      // FF 00 is a stuffed data byte and D0 to D7 are restart markers, so the scan goes on past
      // both.
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        p += 2;
      } else if (next == 0xFF) {
        p += 1;
      } else {
        break;
      }
    }
  }
}

// Refuses only on a readable count other than 1 or 3, or on too much data after EOI; a file whose
// structure is incomplete can still pass.
bool is_transcodable_jpeg(std::string_view d) {
  const JpegStructure s = check_jpeg_structure(d);
  if (d.size() > 2 && at(d, 0) == 0xFF && at(d, 1) == 0xD8) {
    bool sof = false;
    const auto count = first_frame_components(d, sof, 8);
    if (count && *count != 1 && *count != 3) return false;
  }
  if (s.complete && d.size() - s.end > kMaxTrailingAfterJpeg) return false;
  return true;
}

std::optional<std::uint8_t> jpeg_component_count(std::string_view d) {
  if (d.size() < 2 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return std::nullopt;
  bool sof = false;
  return first_frame_components(d, sof, 8);
}

// Each line reads components: first-last coefficient, previous bit position, new bit position. "0:
// 1-63, 3, 2" refines coefficients 1 to 63 from bit 3 to bit 2. Every script ends with all
// coefficients at bit 0, so none loses precision. Order matters, because trial_plan takes scripts
// from the front.
const std::array<std::string_view, 6> SCAN_SCRIPTS_ONE_COMPONENT = {
    "0: 0-0, 0, 0;\n0: 1-8, 0, 3;\n0: 9-63, 0, 3;\n0: 1-63, 3, 2;\n0: 1-63, 2, 1;\n"
    "0: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n0: 1-8, 0, 2;\n0: 9-63, 0, 2;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n",
    "0: 0-0, 0, 1;\n0: 1-2, 0, 3;\n0: 3-63, 0, 3;\n0: 0-0, 1, 0;\n0: 1-63, 3, 2;\n"
    "0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n0: 1-18, 0, 1;\n0: 19-63, 0, 1;\n0: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n0: 1-18, 0, 2;\n0: 19-63, 0, 2;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n0: 1-63, 0, 2;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n",
};

// Only the DC scans join components 1 and 2; progressive AC scans must hold a single component.
const std::array<std::string_view, 6> SCAN_SCRIPTS_THREE_COMPONENTS = {
    "0: 0-0, 0, 0;\n1,2: 0-0, 0, 0;\n0: 1-8, 0, 3;\n0: 9-63, 0, 3;\n1: 1-8, 0, 0;\n"
    "1: 9-63, 0, 0;\n2: 1-8, 0, 0;\n2: 9-63, 0, 0;\n0: 1-63, 3, 2;\n0: 1-63, 2, 1;\n"
    "0: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n1,2: 0-0, 0, 0;\n0: 1-5, 0, 0;\n0: 6-63, 0, 0;\n1: 1-8, 0, 1;\n"
    "1: 9-63, 0, 1;\n2: 1-8, 0, 1;\n2: 9-63, 0, 1;\n1: 1-63, 1, 0;\n2: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n1,2: 0-0, 0, 0;\n0: 1-8, 0, 0;\n0: 9-63, 0, 0;\n1: 1-2, 0, 0;\n"
    "1: 3-63, 0, 0;\n2: 1-2, 0, 0;\n2: 3-63, 0, 0;\n",
    "0: 0-0, 0, 0;\n1,2: 0-0, 0, 0;\n0: 1-2, 0, 0;\n0: 3-63, 0, 0;\n1: 1-8, 0, 1;\n"
    "1: 9-63, 0, 1;\n2: 1-8, 0, 1;\n2: 9-63, 0, 1;\n1: 1-63, 1, 0;\n2: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n1,2: 0-0, 0, 0;\n0: 1-63, 0, 3;\n1: 1-2, 0, 0;\n1: 3-63, 0, 0;\n"
    "2: 1-2, 0, 0;\n2: 3-63, 0, 0;\n0: 1-63, 3, 2;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n",
    "0: 0-0, 0, 0;\n1,2: 0-0, 0, 0;\n0: 1-2, 0, 3;\n0: 3-63, 0, 3;\n1: 1-2, 0, 0;\n"
    "1: 3-63, 0, 0;\n2: 1-2, 0, 0;\n2: 3-63, 0, 0;\n0: 1-63, 3, 2;\n0: 1-63, 2, 1;\n"
    "0: 1-63, 1, 0;\n",
};

TrialPlan trial_plan(std::uint8_t level, std::optional<std::uint8_t> components) {
  TrialPlan plan;
  // Level 3 gives 1 script, level 5 gives 2, level 8 all 6; n must not exceed the table size.
  const std::size_t n = level < 4 ? 1 : level <= 7 ? 2 : 6;
  plan.plain = level > 7;
  // Stays null for an unknown count or one other than 1 or 3, which leaves the plan without
  // scripts.
  const std::array<std::string_view, 6>* table = nullptr;
  if (components == 1) table = &SCAN_SCRIPTS_ONE_COMPONENT;
  if (components == 3) table = &SCAN_SCRIPTS_THREE_COMPONENTS;
  if (table) plan.scripts.assign(table->begin(), table->begin() + n);
  return plan;
}

}  // namespace vortle::images
