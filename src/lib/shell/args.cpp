/*
 * Turns a command's JSON payload into typed arguments. The readers find their key through value(),
 * check the kind of what they got, and send a mismatch through wrap(), which adds the key and the
 * command's name. An Args keeps only a reference to the call, and value() answers a pointer into
 * its payload, so the call must outlive both.
 */
#include "lib/shell/args.h"

#include <cmath>
#include <cstdio>

namespace vortle::app {

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // The JSON library stores a parsed 5 as unsigned and a parsed -5 as signed; both read as
    // "integer" in the message.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      char buf[64];
      // Seventeen significant digits identify a double exactly, so 0.1 shows as
      // 0.10000000000000001 and 1.0 as 1.
      std::snprintf(buf, sizeof buf, "%.17g", value.get<double>());
      return std::string("floating point `") + buf + "`";
    }
    case Json::value_t::string:
      // dump() supplies the quotes and escapes, so a line break inside the string does not break
      // the message.
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

Args::Args(const Invocation& call) : call_(call) {}

std::string Args::wrap(std::string_view key, const std::string& message) const {
  return "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + message;
}

ArgResult<const Json*> Args::value(std::string_view key) const {
  // Tested before std::get, which throws when the payload is not the JSON alternative.
  if (!std::holds_alternative<Json>(call_.payload)) {
    return std::unexpected(wrap(key, "command " + call_.command + " expected a value for key " +
                                         std::string(key) +
                                         " but the IPC call used a bytes payload"));
  }
  const Json& payload = std::get<Json>(call_.payload);
  // A payload that is JSON but not an object, such as an array, ends in the missing-key text. A
  // key holding null counts as present, so text() rejects it for its type instead.
  if (payload.is_object()) {
    auto it = payload.find(std::string(key));
    if (it != payload.end()) return &*it;
  }
  return std::unexpected(
      wrap(key, "command " + call_.command + " missing required key " + std::string(key)));
}

ArgResult<std::string> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrap(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrap(key, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

ArgResult<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  // A bytes payload passes by this block and is rejected by boolean() below. A JSON payload that
  // is not an object counts as not given here, though the required readers reject it.
  if (std::holds_alternative<Json>(call_.payload)) {
    const Json& payload = std::get<Json>(call_.payload);
    if (!payload.is_object() || !payload.contains(std::string(key)) ||
        payload.at(std::string(key)).is_null()) {
      return std::optional<bool>{};
    }
  }
  auto v = boolean(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<bool>{*v};
}

ArgResult<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(wrap(key, invalid_type(**v, "a sequence")));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const Json& e : **v) {
    // One wrong element rejects the whole list, and the message describes that element, not its
    // position.
    if (!e.is_string()) return std::unexpected(wrap(key, invalid_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

ArgResult<std::vector<std::uint8_t>> Args::levels(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(wrap(key, invalid_type(**v, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve((*v)->size());
  for (const Json& e : **v) {
    // The library's is_number_integer() is true for unsigned values too, so the unsigned form is
    // tried first. A parsed 300 fails both range checks and gets "invalid value: integer `300`,
    // expected u8", as does -1 with its own number; 1.0 is a float and gets "invalid type", even
    // though its value is whole.
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0 &&
               e.get<std::int64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    } else if (e.is_number_integer() || e.is_number_unsigned()) {
      return std::unexpected(
          wrap(key, "invalid value: " + describe_json_value(e) + ", expected u8"));
    } else {
      return std::unexpected(wrap(key, invalid_type(e, "u8")));
    }
  }
  return out;
}

ArgResult<ChannelPtr> Args::channel(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  // A call without a channel_of and a lookup that answers null end in the same rejection.
  ChannelPtr ch = call_.channel_of ? call_.channel_of(**v) : nullptr;
  if (!ch) return std::unexpected(wrap(key, invalid_type(**v, "a channel")));
  return ch;
}

}  // namespace vortle::app
