// A stand-in helper daemon for the client tests: a listening socket in a private folder whose
// connections answer every process line with a done compress or restore whose result also names
// the connection, and record every line they receive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/helper/helper_protocol.h"
#include "lib/helper/helper_socket.h"
#include "support/line_server.h"

namespace helper_test {

using vortle::lib::Json;

class FakeHelper {
 public:
  // `answer`: reply to process lines; false closes the connection at the first line instead.
  explicit FakeHelper(bool answer = true)
      : answer_(answer), server_("vortle-fake", [this](int fd, int n) { serve(fd, n); }) {}
  const std::string& path() const { return server_.path(); }
  int connections() const { return server_.connections(); }
  // Lines received, each prefixed with its connection number and a space.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve(int fd, int n) {
    vortle::lib::LineBuffer buffer;
    for (;;) {
      auto line = vortle::lib::read_line(fd, buffer);
      if (!line || !*line) break;
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::to_string(n) + " " + **line);
      }
      if (!answer_) break;
      auto v = vortle::lib::parse_json_text(**line);
      if (v && vortle::lib::has_type(*v, "process")) {
        const bool restore = v->value("mode", "") == "restore";
        (void)vortle::lib::write_json_line(
            fd, vortle::lib::result_reply((*v)["id"],
                                          Json{{"action", restore ? "restored" : "compressed"},
                                               {"compressedSize", 4096},
                                               {"connection", n},
                                               {"originalSize", 8192}}));
      } else if (v && vortle::lib::has_type(*v, "exit")) {
        break;
      }
    }
  }

  bool answer_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  test_support::LineServer server_;
};

}  // namespace helper_test
