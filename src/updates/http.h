// HTTPS GET with libcurl, bounded in size and in time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vortle::updates {

struct HttpResponse {
  long status = 0;
  std::string status_text;  // code and reason phrase, e.g. "404 Not Found"
  std::string body;         // empty when the body went to a sink
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ca_file;  // empty: the system's trust store
  std::uint64_t max_bytes = 1ull << 30;
  // Time to connect and finish the TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest time without a complete header line or a piece of the body arriving, once connected
  // (the wait for the answer included).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // A host that keeps sending, but less than `low_speed_bytes` per second over a whole
  // `low_speed_time`, is cut off: a trickle would otherwise reset the stall clock for ever.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::milliseconds low_speed_time{std::chrono::seconds(30)};
  // Longest time for the whole request, connection included; zero: none.
  std::chrono::milliseconds deadline{0};
  // When not zero, the deadline grows once the answer's headers are in by the time its body takes
  // at this many bytes a second: the announced length, or `max_bytes` when none is announced.
  std::uint64_t deadline_rate = 0;
  // Redirects are followed only while they stay on the host of `url`.
  bool same_host_redirects = false;
  // Set from another thread, ends the transfer within about a second with kStoppedText.
  const std::atomic<bool>* stop = nullptr;
  // Called once the answer's headers are in, with the body's announced length (-1: none).
  std::function<void(std::int64_t)> on_length{};
};

inline constexpr const char* kStoppedText = "The request was stopped";

// Takes each piece of the body as it arrives; an error text stops the transfer with that text.
using BodySink = std::function<std::expected<void, std::string>(std::span<const char>)>;

// Any answered status is a response; the error is a transport failure (connection, TLS, size,
// time). The body is kept in the response.
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// The same, with the body handed to `sink` instead of kept.
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request, const BodySink& sink);

}  // namespace vortle::updates
