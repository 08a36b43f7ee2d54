// JPEG structure checks and jpegtran's scan scripts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vortle::images {

struct JpegStructure {
  bool complete = false;
  std::size_t end = 0;  // just past the end-of-image marker, when complete
};

// Walks markers and scan data from the start-of-image marker to the end-of-image marker.
JpegStructure check_jpeg_structure(std::string_view data);

// Whether cjxl may be given the data: not a frame of 2 or 4+ components, not a complete JPEG
// followed by more than 4,260,096 bytes. Data that is no complete JPEG passes.
bool is_transcodable_jpeg(std::string_view data);

inline constexpr std::size_t kMaxTrailingAfterJpeg = 0x410100;

// The component count of the first frame header (data starts with FF D8).
std::optional<std::uint8_t> jpeg_component_count(std::string_view data);

// Six scan scripts per table, each line followed by LF.
extern const std::array<std::string_view, 6> SCAN_SCRIPTS_ONE_COMPONENT;
extern const std::array<std::string_view, 6> SCAN_SCRIPTS_THREE_COMPONENTS;

struct TrialPlan {
  std::vector<std::string_view> scripts;
  bool plain = false;  // also the plain progressive run
};

// Level < 4: one script; 4..7: two; 8 and above: six and the plain run. One component uses the
// one-component table, three the three-component table, anything else (or none) no script.
TrialPlan trial_plan(std::uint8_t level, std::optional<std::uint8_t> components);

}  // namespace vortle::images
