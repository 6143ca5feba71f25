// Whole HTTP requests, byte for byte as a client sends them, into the real server on a
// loopback port, with the real dispatch, sign-in, chat endpoint and OpenAI-compatible API
// behind it. Each input is
// one connection: its bytes are sent, the sending side is shut, and the answer is read to the
// end. The server must answer with a status of its own making and close the connection within
// a bounded time; anything else, or a sanitizer report in the server's threads, is a crash.
//
// Generator runs fail before a program is started (the working directory does not exist), so
// a turn ends at once with its failure; the chat's files are written to a directory of this
// process, emptied now and then.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "api/routes.h"
#include "auth/gate.h"
#include "base/config.h"
#include "chat/endpoint.h"
#include "chat/models.h"
#include "check.h"
#include "support/port.h"
#include "support/wait.h"
#include "web/dispatch.h"
#include "web/server.h"

namespace palaver::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kAnswerDeadline = 10s;
constexpr int kCleanEvery = 2000;

int port = 0;
std::string sessionsD;

// From an address of the loopback range of its own each time: every connection this side
// closes stays in TIME_WAIT for a minute, and at a thousand a second one source address would
// soon have no local port left.
int connectTo(int p) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Its TIME_WAIT then never stops another program from listening on the same port number.
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  static std::uint32_t next = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | (1 + next++ % 0xFFFFFEu));
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(p));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server, never stopped: it lives as long as the fuzzing process.
void startServer() {
  std::string pattern = (fs::temp_directory_path() / "palaver-fuzz-http.XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  sessionsD = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(sessionsD, ignored);
  });
  Config.ChatBot.SessionD = sessionsD;
  Config.ChatBot.WD = sessionsD + "/no-such-directory";
  Config.ChatBot.Command = "./generator";
  Config.ChatBot.N = 8;
  FUZZ_CHECK(!chat::startModels());
  web::setGate(auth::gate());
  web::setChatBotRoute(chat::handleAPIChatBot);
  web::setOpenAIRoute(api::handleOpenAI);
  for (int attempt = 0; attempt < 20; ++attempt) {
    int p = test::freePort();
    auto* server = new web::Server(p, web::handle);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([server, ended] {
      server->serve(1);
      *ended = true;
    }).detach();
    // Ours once it listens there itself; another program may have taken the port first, and
    // then serving ends at once.
    test::eventually([&] { return *ended || test::listensOn(::getpid(), p); });
    if (!*ended && test::listensOn(::getpid(), p)) {
      port = p;
      return;
    }
  }
  FUZZ_CHECK(!"the server did not start");
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early, after an answer to a bad request
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0);  // the server neither answered nor closed in time
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;  // the end, or a reset after an answer to a bad request
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

void checkAnswer(std::string_view got) {
  // 401 and 405 are the OpenAI-compatible API's: a request without a user, a route's method.
  static const std::set<std::string_view> statuses = {"100", "200", "201", "303", "307",
                                                      "400", "401", "403", "404", "405",
                                                      "409", "413", "431", "500"};
  if (got.empty()) return;  // nothing to answer: no whole request head came
  FUZZ_CHECK(got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "));
  FUZZ_CHECK(got.size() >= 13 && statuses.count(got.substr(9, 3)) == 1);
  FUZZ_CHECK(got.find("\r\n\r\n") != std::string_view::npos);
}

}  // namespace
}  // namespace palaver::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  palaver::fuzz::startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace palaver::fuzz;
  static int runs = 0;
  if (++runs % kCleanEvery == 0) {
    // Between inputs no handler runs: each connection has ended before the next begins.
    for (const auto& entry : fs::directory_iterator(sessionsD)) fs::remove_all(entry.path());
  }
  // A connection refused now and then is the machine's (its table of closed connections full,
  // say); one refused for as long as an answer may take is the server's.
  int fd = -1;
  palaver::test::eventually([&] { return (fd = connectTo(port)) >= 0; }, kAnswerDeadline);
  FUZZ_CHECK(fd >= 0);
  sendAll(fd, bytes(data, size));
  ::shutdown(fd, SHUT_WR);
  std::string got = readToEnd(fd);
  ::close(fd);
  checkAnswer(got);
  return 0;
}
