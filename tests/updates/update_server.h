// Test fixtures: an HTTPS server on the loopback address (Python's http.server in TLS, with a CA
// and certificate made by openssl for the test), and minisign keys and signatures made by the
// minisign command line.
#pragma once

#include <filesystem>
#include <string>

namespace vortle::test {

std::string run_command(const std::string& cmd, int* status = nullptr);
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);
std::string base64_of_file(const std::filesystem::path& p);

// A CA, a server certificate for 127.0.0.1 signed by it, and a second CA that signed nothing.
struct TestPki {
  explicit TestPki(const std::filesystem::path& dir);
  std::filesystem::path ca_cert, other_ca_cert, server_cert, server_key;
};

// Serves `root` over HTTPS on 127.0.0.1 (a free port). A path under /status/NNN/ answers NNN;
// under /silent/ the request is read and never answered; /stall-after/N sends headers and N bytes
// of a body with no end, then nothing; under /endless/ the body never ends; /trickle/MS/COUNT
// sends one body byte and /drip/MS/COUNT 4 KiB every MS milliseconds, COUNT times, then drops the
// connection; /slow-status/MS sends its status line and headers one byte every MS milliseconds;
// /announce/LEN/MS/COUNT announces LEN bytes and sends as /drip does; /redirect?to=URL answers
// 302 with that (percent-encoded) location. Every request's path is logged.
class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& root, const TestPki& pki,
              const std::filesystem::path& work);
  ~HttpsServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // How many requests for `path` arrived so far.
  int requests(const std::string& path) const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::filesystem::path requests_;
};

// A TCP port on 127.0.0.1 that takes connections into its queue and never answers: a TLS
// handshake with it never ends.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A minisign key pair without a password.
struct MinisignPair {
  MinisignPair(const std::filesystem::path& dir, const std::string& name);
  std::filesystem::path pub, sec;
  std::string pub_base64() const { return base64_of_file(pub); }
  // base64 of the whole .minisig text of `file`, with `comment` as its trusted comment (by
  // default the form a release of 1.0.4 for this platform carries).
  std::string sign(const std::filesystem::path& file,
                   const std::string& comment = "vortle 1.0.4 linux-x86_64") const;
};

}  // namespace vortle::test
