/*
 * Runs a real SOCKS5 server as a child process for the lifetime of one object and builds client
 * settings to go with it. The constructor picks a port, spawns the binary and polls that port; the
 * pid is stored only once a connection succeeds, so a positive pid both means success and tells
 * the destructor what to stop. Check ok() before using port(); why() holds the reason otherwise.
 */
#pragma once
// Debian's microsocks, started on loopback by a test and stopped with it. Test-only.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/netx/proxy.h"

extern char** environ;

namespace quorl::netx::testing {

// Proxy settings that are switched on.
inline Proxy enabledProxy(std::string host, uint16_t port, std::string user = "", std::string pass = "") {
  // Nothing is checked here, so tests can also build settings that Validate() refuses.
  Proxy p;
  p.Enabled = true;
  p.Host = std::move(host);
  p.Port = port;
  p.Username = std::move(user);
  p.Password = std::move(pass);
  return p;
}

class Microsocks {
 public:
  static constexpr const char* kBinary = "/usr/bin/microsocks";

  // Extra arguments, such as {"-u", user, "-P", password}. ok() tells whether it runs.
  explicit Microsocks(std::vector<std::string> extra = {}) {
    if (!std::filesystem::exists(kBinary)) {
      why_ = "microsocks is not installed (scripts/setup installs it)";
      return;
    }
    // unusedPort() frees its port before the child binds it, so another process can take it in
    // between; each attempt picks a new one.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = unusedPort();
      std::vector<std::string> args = {kBinary, "-i", "127.0.0.1", "-p", std::to_string(port_)};
      args.insert(args.end(), extra.begin(), extra.end());
      // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, kBinary, nullptr, nullptr, argv.data(), environ) != 0) continue;
      if (listening()) {
        pid_ = pid;
      } else {
        // The child is reaped as well as signalled, or it would stay behind as a zombie.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    if (pid_ <= 0) why_ = "microsocks did not start";
  }
  ~Microsocks() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }

  static uint16_t unusedPort() {
    boost::asio::io_context ioc;
    // Port 0 lets the kernel choose; the acceptor closes on return.
    boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acc.local_endpoint().port();
  }

 private:
  // Waits (bounded) until the proxy accepts connections.
  bool listening() const {
    boost::asio::io_context ioc;
    // 250 tries with 20 ms between them: about 5 s before giving up.
    for (int i = 0; i < 250; ++i) {
      boost::asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string why_;
};

}  // namespace quorl::netx::testing
