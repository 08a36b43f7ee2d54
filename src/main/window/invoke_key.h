// The invoke key: every call of the page carries it, so a script that did not get it from the
// shell cannot call the backend. 16 bytes of the kernel's random source in Z85 (20 characters).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vortle::window {

// ZeroMQ Base-85: each 4 bytes, big-endian, become 5 characters, most significant digit first.
// None when the length is not a multiple of 4.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);

// A fresh key; none when the entropy source fails.
std::optional<std::string> make_invoke_key();

// Comparison whose time does not depend on where the texts first differ.
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace vortle::window
