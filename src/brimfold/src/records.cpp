/*
 * Turns the engine's enums and outcomes into text or numbers, parses some of them back, and builds
 * options from a level. The name tables are indexed by enum value, so reordering a table or its
 * enum changes what is printed and parsed. An enum value past its table gets a fallback text, and
 * text that does not parse gives nothing.
 */
#include "brimfold/src/records.h"

#include <array>
#include <charconv>

namespace vortle::brimfold {

namespace {

constexpr std::array<std::string_view, kAlgorithmTagCount> kAlgorithmNames = {
    "Zlib", "Lzfse",     "Lzvn",          "Lzbitmap", "VemraLzfse",
    "Lz4",  "VemraLzvn", "VemraLzbitmap", "VemraLz4", "Stored"};

constexpr std::array<std::string_view, 7> kUnchangedTexts = {
    "alreadyCompressed", "notWorthwhile", "skipped",     "cantPreserveGroup",
    "cantPreserveOwner", "inUse",         "notPermitted"};

constexpr std::array<std::string_view, 14> kSkipNames = {
    "Symlink",  "AlreadyCompressed", "HardLinked",      "Sparse",      "ExcludedExtension",
    "TooSmall", "TooLarge",          "HasResourceFork", "SetIdBits",   "TooRecent",
    "Changed",  "GroupNotPreserved", "InUse",           "SharedBlocks"};

}  // namespace

std::string_view algorithm_name(AlgorithmTag tag) {
  const auto i = static_cast<std::size_t>(tag);
  return i < kAlgorithmNames.size() ? kAlgorithmNames[i] : std::string_view("Unknown");
}

// The parameter is written exactly when has_param holds, the same condition parse_algorithm
// enforces.
std::string to_string(Algorithm a) {
  std::string s(algorithm_name(a.tag));
  if (a.has_param()) {
    s += '(';
    s += std::to_string(a.param);
    s += ')';
  }
  return s;
}

std::optional<Algorithm> parse_algorithm(std::string_view text) {
  std::string_view name = text;
  std::optional<std::int32_t> param;
  if (const auto open = text.find('('); open != std::string_view::npos) {
    // Finding the parenthesis proves the text is not empty, so back() is valid. A closing one at
    // the end makes the text at least two longer than open, so the length below cannot wrap:
    // "Zlib(6)" gives 7 - 4 - 2 = 1 digit.
    if (text.back() != ')') return std::nullopt;
    name = text.substr(0, open);
    const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops at the first character it cannot use, so the end is checked too: "6x" would
    // otherwise pass as 6. A minus sign is accepted, a plus sign or leading space is not, and a
    // number beyond 32 bits is an error.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return std::nullopt;
    }
    param = v;
  }
  for (std::size_t i = 0; i < kAlgorithmNames.size(); ++i) {
    if (kAlgorithmNames[i] != name) continue;
    Algorithm a{static_cast<AlgorithmTag>(i), 0};
    // A parameter that is missing where one is needed is refused, and so is one given to an
    // algorithm that takes none.
    if (a.has_param() != param.has_value()) return std::nullopt;
    if (param) {
      // Only Zlib has its range checked here; other parameters may be any 32-bit value.
      if (a.tag == AlgorithmTag::Zlib && (*param < 0 || *param > 255)) return std::nullopt;
      a.param = *param;
    }
    return a;
  }
  return std::nullopt;
}

// The parameters do not rise steadily with the level: zlib has 9 at level 5, 10 at 6 and 8 at 7,
// and level 9 has no zlib at all. A level above 10 gives an empty list.
std::vector<Algorithm> preset_candidates(std::uint8_t level) {
  using A = Algorithm;
  switch (level) {
    case 0:
      return {A::vemra_lzbitmap(-2)};
    case 1:
      return {A::zlib(2)};
    case 2:
      return {A::zlib(6)};
    case 3:
      return {A::vemra_lzbitmap(0), A::zlib(7)};
    case 4:
      return {A::vemra_lzbitmap(3), A::zlib(8)};
    case 5:
      return {A::vemra_lzbitmap(4), A::vemra_lzfse(1), A::zlib(9)};
    case 6:
      return {A::vemra_lzbitmap(3), A::zlib(10)};
    case 7:
      return {A::vemra_lzbitmap(5), A::vemra_lzfse(5), A::zlib(8)};
    case 8:
      return {A::vemra_lzbitmap(0), A::vemra_lzfse(6), A::zlib(10)};
    case 9:
      return {A::vemra_lzbitmap(6), A::vemra_lzfse(10)};
    case 10:
      return {A::vemra_lzbitmap(10), A::vemra_lzfse(10), A::zlib(12)};
    default:
      return {};
  }
}

// Changes only the candidates and the level of the options passed in. A level above the maximum is
// refused, where level_options lowers it to the maximum.
std::optional<EngineOptions> level_candidates(EngineOptions options, std::uint8_t level) {
  if (level > kMaxLevel) return std::nullopt;
  options.candidates = preset_candidates(level);
  options.level = level;
  return options;
}

EngineOptions level_options(std::uint8_t level, bool recompress) {
  EngineOptions o;
  const std::uint8_t l = level > kMaxLevel ? kMaxLevel : level;
  o.candidates = preset_candidates(l);
  o.level = l;
  o.min_age = Duration{900, 0};
  o.recompress_policy = recompress ? 2 : 1;
  return o;
}

std::string_view skip_reason_name(SkipReason r) {
  const auto i = static_cast<std::size_t>(r);
  return i < kSkipNames.size() ? kSkipNames[i] : std::string_view("Unknown");
}

// The fallback is itself a table entry, so an unknown value, once written, parses back as the
// reason at index 2.
std::string_view to_text(UnchangedReason r) {
  const auto i = static_cast<std::size_t>(r);
  return i < kUnchangedTexts.size() ? kUnchangedTexts[i] : std::string_view("skipped");
}

std::optional<UnchangedReason> parse_unchanged_reason(std::string_view text) {
  for (std::size_t i = 0; i < kUnchangedTexts.size(); ++i) {
    if (kUnchangedTexts[i] == text) return static_cast<UnchangedReason>(i);
  }
  return std::nullopt;
}

// Reasons without a case of their own, such as a symlink or a hard link, all become Skipped, so
// the detail is lost here.
UnchangedReason unchanged_reason_for(SkipReason r) {
  switch (r) {
    case SkipReason::AlreadyCompressed:
      return UnchangedReason::AlreadyCompressed;
    case SkipReason::GroupNotPreserved:
      return UnchangedReason::CantPreserveGroup;
    case SkipReason::InUse:
      return UnchangedReason::InUse;
    default:
      return UnchangedReason::Skipped;
  }
}

// The visitor has no catch-all, so a new kind of outcome does not compile until it is given a
// code.
std::uint8_t EngineOutcome::code() const {
  struct Visitor {
    std::uint8_t operator()(const Done& d) const { return d.algo.tag_byte(); }
    std::uint8_t operator()(const Skipped&) const { return 10; }
    std::uint8_t operator()(const NotWorthwhile&) const { return 11; }
    std::uint8_t operator()(const Cancelled&) const { return 12; }
  };
  return std::visit(Visitor{}, value);
}

std::string VerifyMismatch::message() const {
  return "paranoid verification failed: " + to_string(algo) +
         " output didn't read back as the original - staged file discarded";
}

std::string VerifyMismatch::debug() const {
  return "VerifyMismatch { algo: " + to_string(algo) + " }";
}

std::string ResourceForkTooLarge::message() const {
  return "resource fork exceeds 4GiB - decmpfs chunk table offsets are 32-bit";
}

std::string GroupNotRestorable::message() const {
  return "the file's group can't be set on a staged copy: the caller isn't a member of it";
}

}  // namespace vortle::brimfold
