// The window's default icon: 32 x 32 pixels of straight-alpha RGBA, rows from the top, decoded
// from icons/32x32.png when the program is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vortle::window {

inline constexpr int kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;  // 4,096
using WindowIconPixels = std::span<const std::uint8_t, kWindowIconBytes>;

// The table generated at build time (cmake/embed_icon.cpp).
WindowIconPixels default_window_icon();

}  // namespace vortle::window
