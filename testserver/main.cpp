// quorl-testserver --listen HOST:PORT --data DIR [--server-id TEXT] [--path /ws] [--media-probe udp|tcp|both|none]
//
// --media-probe: which candidates the forwarding unit offers to media probes (none by default).
// Runs the stand-in messaging server until SIGINT or SIGTERM. Once listening it prints one JSON line on
// standard output: {"address":"127.0.0.1:8443","url":"wss://127.0.0.1:8443/ws","fingerprint":"<sha-256 hex>",
// "server_id":"standin-1"}. Logs go to standard error.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/base/json.h"
#include "testserver/server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: quorl-testserver --listen HOST:PORT --data DIR [--server-id TEXT] [--path /ws] "
               "[--media-probe udp|tcp|both|none]\n");
}

// "host:port", "[v6]:port"
bool splitListen(const std::string& s, std::string& host, uint16_t& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 == s.size()) return false;
  host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  unsigned long p = 0;
  for (char c : s.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<unsigned long>(c - '0');
    if (p > 65535) return false;
  }
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quorl::testserver::Options opts;
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--listen" && value(v)) {
      if (!splitListen(v, opts.host, opts.port)) {
        std::fprintf(stderr, "quorl-testserver: bad --listen %s\n", v.c_str());
        return 2;
      }
      haveListen = true;
    } else if (arg == "--data" && value(v)) {
      opts.dataDir = v;
    } else if (arg == "--server-id" && value(v)) {
      if (v.empty()) {
        std::fprintf(stderr, "quorl-testserver: --server-id must not be empty\n");
        return 2;
      }
      opts.serverId = v;
    } else if (arg == "--path" && value(v)) {
      opts.path = v;
    } else if (arg == "--media-probe" && value(v)) {
      if (v != "udp" && v != "tcp" && v != "both" && v != "none") {
        std::fprintf(stderr, "quorl-testserver: bad --media-probe %s\n", v.c_str());
        return 2;
      }
      opts.probeCandidates = {v == "udp" || v == "both", v == "tcp" || v == "both"};
    } else {
      usage();
      return 2;
    }
  }
  if (!haveListen || opts.dataDir.empty()) {
    usage();
    return 2;
  }

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto srv = quorl::testserver::Server::start(std::move(opts));
  if (!srv) {
    std::fprintf(stderr, "quorl-testserver: %s\n", srv.error().text().c_str());
    return 1;
  }
  quorl::base::Json line{{"address", (*srv)->address()},
                         {"url", (*srv)->url()},
                         {"fingerprint", (*srv)->fingerprint()},
                         {"server_id", (*srv)->serverId()}};
  auto text = quorl::base::dumpJson(line);
  std::cout << (text ? *text : std::string("{}")) << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*srv)->stop();
  return 0;
}
