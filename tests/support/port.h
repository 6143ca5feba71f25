#pragma once
// Ports of the loopback for a test: one that nothing listens on at the moment of asking, one
// that refuses connections for as long as the test holds it, and whether a given process is
// the one listening on a port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace palaver::test {

// A port of 127.0.0.1 that refuses every connection while this lives: bound (so that nobody
// else can listen there) but not listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that another process may take at any moment: whoever binds it must check that it was
// them (listensOn) and take another when the bind failed.
inline int freePort() {
  return RefusingPort().port();
}

// The sockets of process `pid` on TCP `port` (of any address, IPv4 or IPv6) that listen, or
// (`listening` false) that are connections: its descriptors' socket inodes against the kernel's
// tables.
inline int socketsOn(pid_t pid, int port, bool listening) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeouts >> inode;
      auto colon = local.rfind(':');
      if ((state == "0A") != listening || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (!ec && target.starts_with("socket:["))
      n += inodes.count(target.substr(8, target.size() - 9));
    ec.clear();
  }
  return n;
}

// Whether process `pid` itself listens on TCP `port`.
inline bool listensOn(pid_t pid, int port) {
  return socketsOn(pid, port, true) > 0;
}

// Whether the other end of the loopback connection `fd` has read everything sent to it so far:
// its socket's receive queue, as the kernel's table shows it, is empty.
inline bool peerHasRead(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  auto port = [](const std::string& address) {
    auto colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  // A peer listening on IPv6 as well has its end there, the address mapped.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (port(local) != ntohs(peer.sin_port) || port(remote) != ntohs(self.sin_port)) continue;
      auto colon = queues.find(':');  // tx_queue:rx_queue
      return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

}  // namespace palaver::test
