// A stand-in helper daemon on a socket in a private folder whose replies a test scripts: every
// process line gets the scripted reply (with the request's id), or, when holding, waits for the
// connection's cancel line and then answers "cancelled". Every received line is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_socket.h"
#include "support/line_server.h"

namespace run_test {

class ScriptedHelper {
 public:
  using Json = vortle::lib::Json;
  // The reply to one request, without its id; it is added when the reply has the key "type".
  // By default what the helper answers when it did the work, for a file of 8 KiB allocated
  // plain and 4 KiB compressed (a restore's reply names the allocation before it compressedSize).
  std::function<Json(const Json& request)> reply = [](const Json& request) {
    const bool restore = request.value("mode", "") == "restore";
    return Json{{"type", "result"},
                {"result",
                 {{"action", restore ? "restored" : "compressed"},
                  {"compressedSize", 4096},
                  {"originalSize", 8192}}}};
  };
  std::atomic<bool> hold_until_cancel{false};

  ScriptedHelper() : server_("vortle-helper", [this](int fd, int) { serve(fd); }) {}
  const std::string& path() const { return server_.path(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until `n` lines have arrived (false after 20 s).
  bool wait_lines(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }

 private:
  void serve(int fd) {
    vortle::lib::LineBuffer buffer;
    Json held;  // the id of a request waiting for its cancel line
    bool holding = false;
    bool cancelled = false;  // like the daemon: after a cancel line every operation is cancelled
    for (;;) {
      auto line = vortle::lib::read_line(fd, buffer);
      if (!line || !*line) break;
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(**line);
      }
      cv_.notify_all();
      auto v = vortle::lib::parse_json_text(**line);
      if (!v) continue;
      if (vortle::lib::has_type(*v, "process")) {
        if (cancelled) {
          (void)vortle::lib::write_json_line(
              fd, vortle::lib::result_reply((*v)["id"], Json{{"action", "cancelled"}}));
          continue;
        }
        if (hold_until_cancel) {
          held = (*v)["id"];
          holding = true;
          continue;
        }
        Json r = reply(*v);
        if (r.contains("type")) r["id"] = (*v)["id"];
        (void)vortle::lib::write_json_line(fd, r);
      } else if (vortle::lib::has_type(*v, "cancel")) {
        cancelled = true;
        if (!holding) continue;
        holding = false;
        (void)vortle::lib::write_json_line(
            fd, vortle::lib::result_reply(held, Json{{"action", "cancelled"}}));
      } else if (vortle::lib::has_type(*v, "exit")) {
        break;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  test_support::LineServer server_;
};

}  // namespace run_test
