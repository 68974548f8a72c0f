// A server of an attacker's choosing, on loopback, for tests that show nothing is ever sent to it:
// it counts every connection and closes it at once, so a client sent there fails fast instead of
// waiting on a handshake.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

struct CountingListener {
  int fd = -1;
  int port = 0;
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread accepting;

  CountingListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no listener";
    port = ntohs(address.sin_port);
    accepting = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections;
        ::close(client);
      }
    });
  }
  ~CountingListener() {
    stop = true;
    accepting.join();
    ::close(fd);
  }
  // Connections so far, those still waiting in the backlog included.
  int received() {
    pollfd p{fd, POLLIN, 0};
    return connections + (::poll(&p, 1, 0) > 0 ? 1 : 0);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
};

}  // namespace test_support
