// A stand-in helper daemon for the client tests: a listening socket in a private folder whose
// connections answer every process line with a result that names the connection, and record
// every line they receive.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/helper_protocol.h"
#include "lib/helper_socket.h"

namespace helper_test {

using vortle::lib::Json;

class FakeHelper {
 public:
  // `answer`: reply to process lines; false closes the connection at the first line instead.
  explicit FakeHelper(bool answer = true) : answer_(answer) {
    char tmpl[] = "/tmp/vortle-fake-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/s.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = vortle::lib::unix_address(path_);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeHelper() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : connections_) t.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  int connections() const { return accepted_.load(); }
  // Lines received, each prefixed with its connection number and a space.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int n = ++accepted_;
      connections_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }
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
        (void)vortle::lib::write_json_line(
            fd, vortle::lib::result_reply((*v)["id"], Json{{"connection", n}}));
      } else if (v && vortle::lib::has_type(*v, "exit")) {
        break;
      }
    }
    ::close(fd);
  }

  bool answer_;
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace helper_test
