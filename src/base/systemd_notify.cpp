// systemd_notify.cpp -- READY=1 to systemd, in the few lines of its datagram protocol

#include "base/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.hpp"

// Turns the name in NOTIFY_SOCKET into a Unix socket address and sends one datagram there, without
// waiting for an answer. No failure here stops the relay; at most a line goes to the log.
void NotifySystemdReady() {
  const char* named = std::getenv("NOTIFY_SOCKET");
  if (named == nullptr || named[0] == '\0') return;
  const std::string_view path(named);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or a name in the abstract namespace written with a leading '@'.
  if ((path[0] != '/' && path[0] != '@') || path.size() > sizeof address.sun_path) {
    logger::Print("NOTIFY_SOCKET is neither a path nor an abstract socket name; systemd not told");
    return;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name begins with a zero byte where the variable has '@'; the bytes after it stay
  // as copied.
  if (path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  constexpr std::string_view kReady = "READY=1";
  // Every byte within the length belongs to an abstract name, so trailing zeros would name another
  // socket: "@ab" gives the offset of sun_path plus 3.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    logger::Print(std::string("Could not tell systemd the relay is ready: ") +
                  std::strerror(errno));
  }
  ::close(fd);
}
