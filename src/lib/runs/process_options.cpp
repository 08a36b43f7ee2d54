/*
 * Reads a run's options from JSON, given either as an object or as a list, and reports the first
 * problem as text. Both forms go through read_field, which maps a field's index to its member and
 * its type check. The table of names gives that index for objects, and the position gives it for
 * lists.
 */
#include "lib/runs/process_options.h"

#include <array>
#include <string_view>

#include "lib/shell/args.h"

namespace vortle::app {

namespace {

using Result = std::expected<void, std::string>;

Result read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Result read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Accepts whole numbers from 0 to 255, whether the JSON value is stored signed or unsigned. 255
// passes; 256 and -1 are reported as invalid values, and 1.5 or a text as a wrong type.
Result read_u8(const Json& v, std::uint8_t& out) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) {
    out = static_cast<std::uint8_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255) {
    out = static_cast<std::uint8_t>(v.get<std::int64_t>());
    return {};
  }
  if (v.is_number_integer() || v.is_number_unsigned())
    return std::unexpected("invalid value: " + describe_json_value(v) + ", expected u8");
  return std::unexpected(invalid_type(v, "u8"));
}

// The order is shared by the list form, the cases of read_field and kRequired. Moving a name means
// changing all of them.
constexpr std::array<std::string_view, 6> kFields = {
    "imageCompressionEnabled", "outputFormat", "effort", "nativeAlgo", "level", "recompress"};
// The first four fields must be present; level and recompress keep their defaults of 9 and false
// when absent.
constexpr std::size_t kRequired = 4;

Result read_field(std::size_t i, const Json& v, ProcessOptions& o) {
  switch (i) {
    case 0:
      return read_bool(v, o.imageCompressionEnabled);
    case 1:
      return read_text(v, o.outputFormat);
    case 2:
      return read_u8(v, o.effort);
    case 3:
      return read_text(v, o.nativeAlgo);
    case 4:
      return read_u8(v, o.level);
    default:
      return read_bool(v, o.recompress);
  }
}

}  // namespace

std::expected<ProcessOptions, std::string> parse_process_options(const Json& value) {
  ProcessOptions o;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) {
        if (i < kRequired)
          return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
        continue;
      }
      if (auto r = read_field(i, *it, o); !r) return std::unexpected(r.error());
    }
    return o;
  }
  if (value.is_array()) {
    // The length is checked first, so that no index passed to read_field lies beyond the known
    // fields.
    if (value.size() < kRequired || value.size() > kFields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ProcessOptions with 4 to 6 elements");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto r = read_field(i, value[i], o); !r) return std::unexpected(r.error());
    return o;
  }
  return std::unexpected(invalid_type(value, "struct ProcessOptions"));
}

bool native_compression_off(const ProcessOptions& options) {
  return options.nativeAlgo == "off" || options.nativeAlgo == "none";
}

}  // namespace vortle::app
