// A listening Unix socket in a private folder for the tests' stand-in daemons: every connection is
// served on a thread of its own by `serve(fd, n)` (n counts connections from 1) and closed when
// that returns. Destruction stops accepting, shuts down the connections still open, waits for
// their threads and removes the folder. Declare it after everything `serve` uses, so it goes first.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/helper/helper_socket.h"

namespace test_support {

class LineServer {
 public:
  using Serve = std::function<void(int fd, int n)>;

  // `prefix`: the start of the private folder's name under /tmp.
  LineServer(const std::string& prefix, Serve serve) : serve_(std::move(serve)) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/s.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = vortle::lib::unix_address(path_);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;
  ~LineServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int n = ++accepted_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd, n] {
        serve_(fd, n);
        {
          std::lock_guard lock(mutex_);
          std::erase(fds_, fd);
        }
        ::close(fd);
      });
    }
  }

  Serve serve_;
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
};

}  // namespace test_support
