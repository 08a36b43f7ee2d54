// Reading a command's arguments from its payload. Every reader answers the value or the whole
// rejection text ("invalid args `key` for command `name`: ..."), so a body only passes it on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell/shell.h"

namespace vortle::app {

template <class T>
using ArgResult = std::expected<T, std::string>;

// The JSON reader's words for a value that has the wrong kind: "integer `5`", "string \"a\"",
// "null", "sequence", "map", ...
std::string describe_json_value(const Json& value);
// "invalid type: <found>, expected <expected>".
std::string invalid_type(const Json& found, std::string_view expected);

class Args {
 public:
  explicit Args(const Invocation& call);

  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  // A missing key or null: not given.
  ArgResult<std::optional<bool>> optional_boolean(std::string_view key) const;
  ArgResult<std::vector<std::string>> texts(std::string_view key) const;
  // Integers from 0 to 255.
  ArgResult<std::vector<std::uint8_t>> levels(std::string_view key) const;
  ArgResult<ChannelPtr> channel(std::string_view key) const;
  // A record read by `parse`, which answers the reader's message on a mismatch.
  template <class T>
  ArgResult<T> record(
      std::string_view key,
      const std::function<std::expected<T, std::string>(const Json&)>& parse) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    auto r = parse(**v);
    if (!r) return std::unexpected(wrap(key, r.error()));
    return std::move(*r);
  }

 private:
  // The present value of `key`, or the wrapped missing-key or bytes-payload text.
  ArgResult<const Json*> value(std::string_view key) const;
  std::string wrap(std::string_view key, const std::string& message) const;

  const Invocation& call_;
};

}  // namespace vortle::app
