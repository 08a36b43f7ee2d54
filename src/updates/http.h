// HTTPS GET with libcurl, bounded in size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vortle::updates {

struct HttpResponse {
  long status = 0;
  std::string status_text;  // code and reason phrase, e.g. "404 Not Found"
  std::string body;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ca_file;  // empty: the system's trust store
  std::uint64_t max_bytes = 1ull << 30;
};

// Any answered status is a response; the error is a transport failure (connection, TLS, size).
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

}  // namespace vortle::updates
