/*
 * Sends one command line over a new Unix stream socket and reads the answer byte by byte up to a
 * newline or the end of the stream, so a call blocks until the other side answers or closes.
 */
#include "SimControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace uitest {

std::string SimCommand(const std::string& socketPath, const std::string& line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "no connection";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "no connection";
  }
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  close(fd);
  return answer;
}

}  // namespace uitest
