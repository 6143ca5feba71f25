// Concurrent runs through an inference server: turns per second through the service with the
// stand-in engine replying after a fixed delay, at several -chatbot-runs with 16 users at
// once, and how they scale against a single run; then the HTTP generator program's own time
// per run, from its start to the first byte of its echo, and from the engine's last piece to
// its exit.

#include <atomic>
#include <boost/json/src.hpp>  // the records' reader; nothing else here compiles it
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "support/engine.h"

namespace palaver::bench {
namespace {

constexpr int kUsers = 16;
constexpr int kTurnsPerUser = 4;
constexpr int kRounds = 3;
constexpr int kReplyDelayMs = 100;
constexpr int kOverheadRuns = 200;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1];
}

// The "root" cookie of a user with a name of three letters, given as their base64.
std::string cookie(const std::string& name64) {
  return "root=eyJOYW1lIjoi" + name64 + "In0=";  // {"Name":"...."}
}

test::HttpResponse ask(test::Connection& c, const std::string& user, const std::string& method,
                       const std::string& body) {
  c.send(method + " /api/v0/chatbot HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie(user) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.read();
}

// Users whose names are three base64 characters that encode three letters each: "YWJj" is
// "abc"; these are the 16 of "a" to "p" followed by "bc".
std::vector<std::string> userCookies() {
  static const char* const names[] = {"YWJj", "YmJj", "Y2Jj", "ZGJj", "ZWJj", "ZmJj",
                                      "Z2Jj", "aGJj", "aWJj", "amJj", "a2Jj", "bGJj",
                                      "bWJj", "bmJj", "b2Jj", "cGJj"};
  return {std::begin(names), std::end(names)};
}

// Turns per second of kUsers users at once, each taking kTurnsPerUser turns in a row.
double turnsPerSecond(const test::StandInEngine& engine, int runs) {
  test::TempDir dir;
  test::fs::create_directories(dir / "sessions");
  test::Service service(
      {"-chatbot-session-d", dir / "sessions", "-chatbot-working-d", dir.path().string(),
       "-chatbot-cmd", std::string(HTTP_GENERATOR) + " --url " + engine.url(), "-chatbot-n", "16",
       "-chatbot-runs", std::to_string(runs)},
      dir.path());
  if (!service.ready()) throw std::runtime_error("the service did not start: " + service.log());
  auto users = userCookies();
  std::vector<std::unique_ptr<test::Connection>> connections;
  for (const auto& u : users) {
    connections.push_back(std::make_unique<test::Connection>(service.port()));
    // A chat, primed by its first turn: the timed turns are one run each.
    if (ask(*connections.back(), u, "POST", "Prompt=Hello&ReversePrompt=User%3A&Message=hi")
            .status != 200)
      throw std::runtime_error("a chat could not be started: " + service.log());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  long long t0 = nowNs();
  for (std::size_t i = 0; i < users.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int t = 0; t < kTurnsPerUser; ++t) {
        if (ask(*connections[i], users[i], "PUT", "Message=more").status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = static_cast<double>(nowNs() - t0) / 1e9;
  if (failed) throw std::runtime_error("turns failed: " + service.log());
  return kUsers * kTurnsPerUser / seconds;
}

int run() {
  test::TempDir dir;
  // No script: every generation is answered after the delay with one piece and the end of
  // generation, so that each turn is one run of that length. The engine has a slot for each of
  // the most runs asked for, as a server started with -np as -chatbot-runs has.
  const std::vector<int> limits = {1, 2, 4, 8};
  test::StandInEngine engine(dir.path(), "",
                             {"--delay-ms", std::to_string(kReplyDelayMs), "--slots",
                              std::to_string(limits.back())});
  std::vector<std::vector<double>> rates(limits.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < limits.size(); ++i) {
      rates[i].push_back(turnsPerSecond(engine, limits[i]));
    }
  }
  std::string values, ratios;
  bool pass = true;
  double base = median(rates[0]);
  for (std::size_t i = 0; i < limits.size(); ++i) {
    double r = median(rates[i]);
    values += (i ? ", " : "") + format("%.1f", r);
    if (i == 0) continue;
    double ratio = r / base;
    ratios +=
        (i > 1 ? ", " : "") + format("%.2f", ratio) + format(" (%.2f × N)", ratio / limits[i]);
    pass = pass && ratio >= 0.9 * limits[i];
  }
  row("turns/s through the service, the stand-in engine replying after " +
          std::to_string(kReplyDelayMs) + " ms, " + std::to_string(kUsers) +
          " users at once: -chatbot-runs 1, 2, 4, 8",
      values);
  row("turns/s against -chatbot-runs 1: at 2, 4, 8", ratios, "≥ 0.9 × N up to 8", pass);

  // The generator program on its own, against an engine that answers at once.
  test::TempDir solo;
  test::StandInEngine quick(solo.path(), "");
  test::writeAll(solo / "input.txt", "A chat.\nUser: Hi\n");
  std::vector<double> toEcho, toExit;
  for (int i = 0; i < kOverheadRuns; ++i) {
    long long start = nowNs();
    test::Child g(
        {HTTP_GENERATOR, "--url", quick.url(), "-f", solo / "input.txt", "--prompt-cache-all",
         "--prompt-cache", solo / "cache", "-n", "16", "--reverse-prompt", "User:"},
        solo / "stderr");
    if (!g.readUntil(" ")) throw std::runtime_error("no echo");
    long long echoed = nowNs();
    if (g.finish() != 0)
      throw std::runtime_error("the run failed: " + test::readAll(solo / "stderr"));
    long long exited = nowNs();
    auto seen = quick.requests();
    if (seen.empty() || seen.back().pieceNs.empty()) throw std::runtime_error("no piece recorded");
    toEcho.push_back(static_cast<double>(echoed - start) / 1e6);
    toExit.push_back(static_cast<double>(exited - seen.back().pieceNs.back()) / 1e6);
  }
  row("the HTTP generator's own time per run, from its start to the first byte of the echo: "
      "median, p99",
      format("%.2f ms", median(toEcho)) + format(", %.2f ms", percentile(toEcho, 0.99)));
  row("the HTTP generator's own time per run, from the engine's last piece to its exit: median, "
      "p99",
      format("%.2f ms", median(toExit)) + format(", %.2f ms", percentile(toExit, 0.99)));
  return 0;
}

}  // namespace
}  // namespace palaver::bench

int main() {
  return palaver::bench::main("bench-engine", palaver::bench::run);
}
