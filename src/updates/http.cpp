/*
 * Fetches one https address with libcurl and returns the answer or a sentence saying why it
 * failed. Both http_get forms call perform, which sets up a handle and blocks in curl_easy_perform
 * while on_header, on_body and on_progress run. The three callbacks share one Transfer: each may
 * end the transfer and notes its reason there, because libcurl's own code says only that a
 * callback gave up. perform then reads those notes before libcurl's result, so the most exact
 * reason reaches the caller.
 */
#include "updates/http.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "updates/shown_text.h"

namespace vortle::updates {

namespace {

// An unlisted code gives an empty string, never null, so the caller can test the first character.
const char* reason_phrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Seconds as a short text: "30 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds t) {
  const long long ms = t.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros. For 1050 ms the text "1050" loses its first digit,
    // "050" loses its last zero, and the result is "1.05 s". The remainder is not zero, so the
    // trimming stops at a digit.
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " s";
}

// The host of `url`, or of `relative` read against `url` when it is given; nullopt when the
// address cannot be read.
std::optional<std::string> host_in(const std::string& url, const char* relative = nullptr) {
  std::optional<std::string> host;
  if (CURLU* u = curl_url()) {
    char* h = nullptr;
    // Setting the URL a second time on the same handle resolves a relative address against the
    // first, so "/file" keeps the host and a full address replaces it.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        (relative == nullptr || curl_url_set(u, CURLUPART_URL, relative, 0) == CURLUE_OK) &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      host = h;
    }
    curl_free(h);
    curl_url_cleanup(u);
  }
  return host;
}

// An address that cannot be parsed stands in for its own host, so messages still have something to
// name.
std::string host_of(const std::string& url) { return host_in(url).value_or(url); }

// Compares without regard to letter case, as host names require; on_header also uses it to match a
// header name.
bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// The state of one request, held on perform's stack. The callbacks get its address, so it must
// outlive curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::string* body = nullptr;  // when there is no sink
  const HttpRequest* request = nullptr;
  std::uint64_t max = 0;
  std::uint64_t received = 0;   // body bytes
  std::int64_t announced = -1;  // the body's announced length
  std::uint64_t arrived = 0;    // header and body bytes, for the speed limit
  bool too_large = false;
  std::string sink_error;
  std::chrono::milliseconds stall{};
  std::uint64_t low_speed_bytes = 0;
  std::chrono::milliseconds low_speed_time{};
  std::chrono::milliseconds deadline{};
  bool connected = false;
  bool in_body = false;      // the header block is complete
  std::string location;      // of the answer whose headers are arriving
  std::string refused_host;  // a redirect led there, off the request's host
  // Why the transfer was ended on purpose. Size, sink and redirect failures have their own fields
  // and leave this at `none`.
  enum class Cut { none, stalled, slow, deadline, stopped } cut = Cut::none;
  Clock::time_point start = Clock::now();
  Clock::time_point last_activity = start;
  // The speed is judged over consecutive windows of `low_speed_time` from the handshake on.
  Clock::time_point window_start = start;
  std::uint64_t window_arrived = 0;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  t->in_body = true;
  t->arrived += len;
  // Checked before the data is passed on, so the sink or body never holds more than `max` bytes.
  // With a limit of 100 and 90 received, a block of 20 is refused whole.
  if (t->received + len > t->max) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  // Also checked here so that a stop takes effect at the next block of data.
  if (t->request->stop != nullptr && t->request->stop->load()) {
    t->cut = Transfer::Cut::stopped;
    return 0;
  }
  t->received += len;
  if (t->sink != nullptr) {
    // The span covers libcurl's buffer, which is valid only during this call; a sink that keeps
    // the data must copy it.
    if (auto ok = (*t->sink)(std::span<const char>(data, len)); !ok) {
      t->sink_error = ok.error();
      return 0;
    }
  } else {
    t->body->append(data, len);
  }
  return len;
}

// libcurl hands the headers over line by line, each once it is complete.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  t->arrived += len;
  // The blank line ends a header block; a redirect or an interim answer starts another.
  const std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // After a redirect or an interim answer more headers follow, so only the other codes count as
    // having reached the body. perform picks its stall message by this.
    t->in_body = code >= 200 && (code < 300 || code >= 400);
    if (code >= 300 && code < 400 && !t->location.empty() && t->request->same_host_redirects) {
      char* current = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &current);
      // The target is resolved against the address that sent it but compared with the first
      // request's host, so a chain of redirects cannot drift away step by step.
      const auto to = host_in(current != nullptr ? current : t->request->url, t->location.c_str());
      const auto from = host_in(t->request->url);
      if (!to || !from || !same_host(*to, *from)) {
        t->refused_host = to.value_or(t->location);
        return 0;  // aborts the transfer before the redirect is followed
      }
    }
    if (code >= 200 && code < 300) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // Recorded only for a 2xx answer, so the length of a redirect's or error's body is never
      // checked. It stays -1 when the server gives none.
      t->announced = length;
      if (t->request->deadline_rate > 0 && t->deadline.count() > 0) {
        // The fixed deadline grows by the time the body needs at the lowest accepted rate, rounded
        // up: 2500 bytes at 1000 bytes/s add 3 seconds. Without a length the size limit is used,
        // which gives the longest allowance.
        const std::uint64_t body = length >= 0 ? static_cast<std::uint64_t>(length) : t->max;
        const std::uint64_t rate = t->request->deadline_rate;
        t->deadline += std::chrono::seconds(body / rate + (body % rate != 0 ? 1 : 0));
      }
      if (t->request->on_length) t->request->on_length(length);
    }
  } else if (line.starts_with("HTTP/")) {
    // A status line opens a new header block. Clearing the location keeps an earlier redirect's
    // target from being taken for this answer's.
    t->in_body = false;
    t->location.clear();
  } else if (line.size() > 9 && same_host(line.substr(0, 9), "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    // Copied into the string because libcurl's buffer is gone when the blank line arrives.
    t->location = v;
  }
  return len;
}

// Called at least once a second, also while nothing arrives: the time limits are checked here.
// The connection phase has its own limit, so the stall and speed clocks start once the handshake
// is done.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (t->request->stop != nullptr && t->request->stop->load()) {
    t->cut = Transfer::Cut::stopped;
    return 1;
  }
  // Counted from the creation of the Transfer, so connecting uses up part of it, and tested before
  // the handshake check for that reason.
  if (t->deadline.count() > 0 && now - t->start > t->deadline) {
    t->cut = Transfer::Cut::deadline;
    return 1;  // aborts the transfer
  }
  if (!t->connected) {
    curl_off_t app_connect = 0;
    curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &app_connect);
    // The value stays 0 until the TLS handshake is done.
    if (app_connect == 0) return 0;
    t->connected = true;
    // Both clocks restart here. Otherwise a slow connection would count as a stall or drag down
    // the first speed window.
    t->last_activity = now;
    t->window_start = now;
    t->window_arrived = t->arrived;
  }
  if (now - t->last_activity > t->stall) {
    t->cut = Transfer::Cut::stalled;
    return 1;
  }
  if (t->low_speed_time.count() > 0 && now - t->window_start >= t->low_speed_time) {
    const double seconds = std::chrono::duration<double>(now - t->window_start).count();
    // Uses the window's real length, as this callback does not run exactly on time. With 1024
    // bytes/s over 30 s the window needs 30720 bytes; if it is checked at 31 s, it needs 31744.
    if (static_cast<double>(t->arrived - t->window_arrived) <
        static_cast<double>(t->low_speed_bytes) * seconds) {
      t->cut = Transfer::Cut::slow;
      return 1;
    }
    // Each window starts from zero, so a fast start cannot make up for a later crawl.
    t->window_start = now;
    t->window_arrived = t->arrived;
  }
  return 0;
}

// A byte rate as a short text: "1 KiB/s", "512 bytes/s".
std::string rate_text(std::uint64_t bytes) {
  // Only whole multiples are shortened: 2048 gives "2 KiB/s", 1536 stays "1536 bytes/s".
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB/s";
  return std::to_string(bytes) + " bytes/s";
}

std::expected<HttpResponse, std::string> perform(const HttpRequest& request, const BodySink* sink) {
  // The global setup must run once before other libcurl use, and call_once makes simultaneous
  // first requests wait for it.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected("could not start an HTTP request");
  HttpResponse response;
  Transfer t;
  t.curl = curl;
  t.request = &request;
  t.sink = sink;
  // With a sink this string stays empty, and the response carries only the status.
  t.body = &response.body;
  t.max = request.max_bytes;
  t.stall = request.stall_timeout;
  t.low_speed_bytes = request.low_speed_bytes;
  t.low_speed_time = request.low_speed_time;
  t.deadline = request.deadline;
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go; the list itself must last
  // until the transfer is over.
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default. Without this line on_progress would not run, and the
  // deadline, stall and speed limits would have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Redirects stay on https: a signed archive is verified anyway, the manifest is not.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vortle-updater");
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // Lets libcurl refuse a body whose announced length is too large before it arrives; on_body
  // catches one with no announced length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective address belongs to the handle, so the host is copied out before the cleanup
  // below.
  const std::string host = shown_text(host_of(effective != nullptr ? effective : request.url));
  curl_off_t announced = t.announced;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("The download is larger than the limit of " +
                           std::to_string(request.max_bytes) + " bytes");
  }
  if (!t.sink_error.empty()) return std::unexpected(t.sink_error);
  if (!t.refused_host.empty()) {
    return std::unexpected("The host " + host + " redirected to another host, " +
                           shown_text(t.refused_host) + ", which is not followed");
  }
  switch (t.cut) {
    case Transfer::Cut::none:
      break;
    case Transfer::Cut::stopped:
      return std::unexpected(kStoppedText);
    case Transfer::Cut::deadline:
      // Shows the deadline held in `t`, which on_header may have lengthened beyond the request's
      // own value.
      return std::unexpected("The host " + host + " did not send its whole answer within " +
                             seconds_text(t.deadline));
    case Transfer::Cut::stalled:
      // Headers reach us only as whole lines, so before the body nothing more can be said.
      if (!t.in_body) {
        return std::unexpected("The host " + host + " sent no complete header line for " +
                               seconds_text(request.stall_timeout));
      }
      return std::unexpected("The host " + host + " stopped sending: no data arrived for " +
                             seconds_text(request.stall_timeout));
    case Transfer::Cut::slow:
      return std::unexpected("The host " + host + " is sending too slowly: less than " +
                             rate_text(request.low_speed_bytes) + " for " +
                             seconds_text(request.low_speed_time));
  }
  // A body shorter than its announced length ended early, whatever the connection's last word.
  if (announced >= 0 && t.received < static_cast<std::uint64_t>(announced)) {
    return std::unexpected("The download from " + host +
                           " ended early: " + std::to_string(t.received) + " of " +
                           std::to_string(announced) + " bytes arrived");
  }
  // The overall deadline is checked above, so a timeout is the connection's.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected("The host " + host + " did not complete a connection within " +
                           seconds_text(request.connect_timeout));
  }
  if (rc != CURLE_OK) {
    return std::unexpected("Request to " + shown_text(request.url) + " failed: " +
                           shown_text(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  // An HTTP error status is not a failure here: a 404 comes back as a response reading "404 Not
  // Found", and the caller must check `status`. A code without a phrase gives the number alone.
  response.status_text = std::to_string(response.status);
  if (const char* r = reason_phrase(response.status); r[0] != '\0')
    response.status_text += std::string(" ") + r;
  return response;
}

}  // namespace

std::expected<HttpResponse, std::string> http_get(const HttpRequest& request) {
  return perform(request, nullptr);
}

std::expected<HttpResponse, std::string> http_get(const HttpRequest& request,
                                                  const BodySink& sink) {
  // The sink is used by address, which is enough because perform returns only after the last
  // callback.
  return perform(request, &sink);
}

}  // namespace vortle::updates
