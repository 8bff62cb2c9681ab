// pg_driver.hpp -- what the e2e driver of the PostgreSQL tests hands its binary: URLs, a restart
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace pg_driver {

// A setting from the driver (test_pg_connection.py): the server's URLs and password.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) ADD_FAILURE() << name << " is not set: run me through test_pg_connection.py";
  return v ? v : "";
}

// Asks the driver to restart the server, and waits until it is back.
inline void RestartServer() {
  const std::string path = Env("PG_RESTART");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ASSERT_EQ(::write(fd, "restart\n", 8), 8);
  char answer[16] = {};
  const ssize_t n = ::read(fd, answer, sizeof answer - 1);
  ::close(fd);
  ASSERT_EQ(std::string(answer, n > 0 ? static_cast<std::size_t>(n) : 0), "done\n");
}

}  // namespace pg_driver
