/*
 * Gives the update tests real peers and real cryptography: certificates from openssl, signatures
 * from minisign, a Python HTTPS server in a child process and a TCP port that stays mute. The
 * command line tools run through run_command, which throws on failure when no status is asked for,
 * so a broken setup stops the test there. A TestPki has to exist before an HttpsServer, which
 * hands its certificate and key paths to the child. After the start, parent and child share only
 * files in the work folder: one brings the port, the other the requests seen.
 */
#include "update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../support/shell_run.h"

namespace vortle::test {

namespace fs = std::filesystem;

// With a `status` pointer a failing command is the caller's to judge and nothing is thrown for it;
// without one, a nonzero status throws with the command's output in the text.
std::string run_command(const std::string& cmd, int* status) {
  auto r = test_support::run_shell(cmd);
  if (status != nullptr) {
    *status = r.status;
  } else if (r.status != 0) {
    throw std::runtime_error("command failed: " + cmd + "\n" + r.output);
  }
  // The output is a member of `r`, not a local variable of its own, so without the move it would
  // be copied.
  return std::move(r.output);
}

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps
// signatures and archives byte for byte.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces a file that exists. The stream is a temporary, closed at the end of its statement, so a
// command started next sees the whole text.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string base64_of_file(const fs::path& p) {
  // Without -w0 the output is broken into lines of 76 characters, and those breaks would end up
  // inside the manifest's signature.
  std::string out = run_command("base64 -w0 '" + p.string() + "'");
  return out;
}

// The folder's path goes into a shell command between single quotes, so it must not contain one
// itself.
TestPki::TestPki(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string d = "'" + dir.string() + "'";
  ca_cert = dir / "ca.pem";
  other_ca_cert = dir / "other-ca.pem";
  server_cert = dir / "server.pem";
  server_key = dir / "server.key";
  write_text(dir / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // P-256 keys: made in a millisecond, where each RSA key took a fifth of a second of processor
  // time, three for every test. One shell for the four steps.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The order matters: the last step signs server.csr with ca.pem and ca.key, all made by the
  // steps before it. The && chain stops at the first failure, so run_command throws instead of
  // leaving half a set.
  run_command("cd " + d + " && openssl req -x509" + key +
              " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
              " && openssl req -x509" +
              key +
              " -keyout other.key -out other-ca.pem -days 2 -subj /CN=OtherCA"
              " && openssl req" +
              key +
              " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
              " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
              " -out server.pem -days 2 -extfile san.ext 2>&1");
}

namespace {

// Binding to port 0 lets the system choose a free port. The number is written to a temporary name
// and renamed, so the waiting parent never reads half of it. Requests are logged before they are
// dispatched, so those left unanswered count too. Each connection has its own thread, so one that
// hangs does not hold up the next.
constexpr const char* kServer = R"PY(
import http.server, ssl, sys, os, threading, time, urllib.parse
root, cert, key, portfile, reqlog = sys.argv[1:6]
os.chdir(root)
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(reqlog, 'a') as f: f.write(self.path + '\n')
        parts = self.path.split('/')
        if self.path.startswith('/redirect?to='):
            self.send_response(302)
            self.send_header('Location', urllib.parse.unquote(self.path[len('/redirect?to='):]))
            self.send_header('Content-Length', '0'); self.end_headers(); return
        if len(parts) > 4 and parts[1] == 'announce':
            # Announces LEN bytes, then sends 4 KiB every MS milliseconds, COUNT times, and
            # drops the connection.
            length, ms, count = int(parts[2]), int(parts[3]), int(parts[4])
            self.send_response(200); self.send_header('Content-Length', str(length)); self.end_headers()
            try:
                for _ in range(count):
                    time.sleep(ms / 1000); self.wfile.write(b'x' * 4096); self.wfile.flush()
            except OSError: pass
            self.close_connection = True
            return
        if len(parts) > 2 and parts[1] == 'status':
            self.send_response(int(parts[2])); self.send_header('Content-Length', '0'); self.end_headers(); return
        if len(parts) > 1 and parts[1] == 'silent':
            threading.Event().wait()
        if len(parts) > 2 and parts[1] == 'stall-after':
            self.send_response(200); self.end_headers()
            self.wfile.write(b'x' * int(parts[2])); self.wfile.flush()
            threading.Event().wait()
        if len(parts) > 3 and parts[1] in ('trickle', 'drip'):
            # A body that never ends on its own: one byte (trickle) or 4 KiB (drip) every MS
            # milliseconds, COUNT times, then the connection is dropped.
            ms, count = int(parts[2]), int(parts[3])
            piece = b'x' if parts[1] == 'trickle' else b'x' * 4096
            self.send_response(200); self.end_headers(); self.wfile.flush()
            try:
                for _ in range(count):
                    time.sleep(ms / 1000); self.wfile.write(piece); self.wfile.flush()
            except OSError: pass
            self.close_connection = True
            return
        if len(parts) > 2 and parts[1] == 'slow-status':
            # The status line itself, one byte every MS milliseconds.
            try:
                for b in b'HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}':
                    time.sleep(int(parts[2]) / 1000); self.wfile.write(bytes([b])); self.wfile.flush()
            except OSError: pass
            self.close_connection = True
            return
        if len(parts) > 1 and parts[1] == 'endless':
            self.send_response(200); self.end_headers()
            block = b'x' * (1 << 20)
            try:
                while True: self.wfile.write(block)
            except OSError: pass
            self.close_connection = True
            return
        return super().do_GET()
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(portfile + '.tmp', 'w') as f: f.write(str(srv.server_address[1]))
os.rename(portfile + '.tmp', portfile)
srv.serve_forever()
)PY";

}  // namespace

HttpsServer::HttpsServer(const fs::path& root, const TestPki& pki, const fs::path& work) {
  fs::path script = work / "server.py";
  fs::path portfile = work / "port";
  requests_ = work / "requests.log";
  // A port file left by an earlier server would end the wait below at once, with the wrong port.
  fs::remove(portfile);
  write_text(script, kServer);
  // The child becomes python3 straight away. If that fails it leaves with _exit, which skips the
  // exit handlers and buffers copied from the test program, and the parent notices only that no
  // port file appears.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("python3", "python3", script.c_str(), root.c_str(), pki.server_cert.c_str(),
             pki.server_key.c_str(), portfile.c_str(), requests_.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 600 waits of 50 ms, 30 seconds in all; the loop ends as soon as the file is there.
  for (int i = 0; i < 600 && !fs::exists(portfile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(portfile)) throw std::runtime_error("the test HTTPS server did not start");
  port_ = std::stoi(read_text(portfile));
}

HttpsServer::~HttpsServer() {
  // A failed fork leaves -1 here, and kill with -1 would signal every process the user may signal.
  // Waiting after the signal reaps the child, so its port is free on return.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

int HttpsServer::requests(const std::string& path) const {
  std::ifstream in(requests_);
  int n = 0;
  // Only whole lines count, so a query string must be part of `path`. A log that does not exist
  // yet gives 0.
  for (std::string line; std::getline(in, line);) n += line == path;
  return n;
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

SilentListener::SilentListener() {
  // Close-on-exec keeps the Python server and the shell commands from inheriting the socket, which
  // would hold the port open after the destructor.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address still has port 0, so the kernel picks one and getsockname writes it back into `a`.
  // Each call needs the one before it, and the || chain stops at the first failure. There is no
  // accept: the kernel completes the TCP connections itself.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the silent listener could not start");
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

MinisignPair::MinisignPair(const fs::path& dir, const std::string& name) {
  pub = dir / (name + ".pub");
  sec = dir / (name + ".key");
  // -W makes a key without a password, so signing never stops at a prompt; -f replaces a pair of
  // the same name.
  run_command("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "' 2>&1");
}

std::string MinisignPair::sign(const fs::path& file, const std::string& comment) const {
  fs::path sig = file.string() + ".minisig";
  run_command("minisign -S -s '" + sec.string() + "' -m '" + file.string() + "' -x '" +
              sig.string() + "' -t '" + comment + "' 2>&1");
  return base64_of_file(sig);
}

}  // namespace vortle::test
