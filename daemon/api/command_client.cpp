// command_client: one connection per command to the main loop's socket.
// No time-outs: the main loop serves one connection at a time and always
// answers; no log lines either - the caller turns -1 into its reply code.
#include "daemon/api/command_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/core/commands.h"
#include "platform/common/paths.h"

namespace orvodtv {

int sendDaemonCommand(int code) {
  std::string path = paths::SocketFile();
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.data(), path.size());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr),
              static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size())) != 0) {
    close(fd);
    return -1;
  }

  char text[COMMAND_MESSAGE_SIZE];
  int len = snprintf(text, sizeof text, "%d", code);
  for (int sent = 0; sent < len;) {
    ssize_t n = send(fd, text + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    sent += static_cast<int>(n);
  }

  char answer[COMMAND_MESSAGE_SIZE] = {};
  ssize_t n;
  do {
    n = recv(fd, answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return -1;
  answer[sizeof answer - 1] = '\0';  // a full answer keeps its first 31 bytes
  return ParseCommandCode(answer);  // beyond 32 bits it saturates
}

}  // namespace orvodtv
