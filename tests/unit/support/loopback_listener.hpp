#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

// A listening socket on 127.0.0.1 that never accepts, and the client sockets
// connected to it. The kernel completes connects while its accept queue has room.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 64) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = address(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  unsigned short port() const { return port_; }

  // A connected client socket, closed with the listener.
  int connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = address(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients_.push_back(fd);
    return fd;
  }

  // Connects until the accept queue is full, so that a further connect gets no
  // answer to its SYN.
  void fillQueue() {
    sockaddr_in a = address(port_);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // An accepted connection, or -1 when none came within `patience`.
  int acceptWithin(std::chrono::milliseconds patience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

  static long localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  static sockaddr_in address(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> clients_;
};
