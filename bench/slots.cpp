// Each chat's prompt kept by the inference server: chats of about 2,000 tokens through the
// service and the HTTP generator against the stand-in engine, which takes 1 ms to evaluate a
// prompt token and reuses what a slot holds as llama.cpp's server does. Two users alternating on
// one slot, then 8 users on 2 slots with -chatbot-runs 2; each with the slot files (the engine
// started with --slot-save-path) and without. Measured per turn: the prompt tokens the engine
// evaluated (its timings.prompt_n), the tokens that are new since the chat's last completion,
// and the turn's time at the client.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "support/chat.h"
#include "support/engine.h"

namespace palaver::bench {
namespace {

constexpr int kEvalUsPerToken = 1000;
constexpr std::size_t kPromptBytes = 7800;  // the stand-in's tokens are 4 bytes: 1,950

struct Figures {
  std::vector<double> evaluated, fresh, turnMs;
  double worstRatio = 0;  // of a turn's evaluated tokens to its new ones
};

// A chat's start that is the user's own from its first byte: no two share a prefix that the
// server could reuse without the slot files.
std::string initialPrompt(const std::string& user) {
  std::string p = user + " talks with Bot.\n";
  for (int i = 0; p.size() < kPromptBytes; ++i)
    p += "Line " + std::to_string(i) + " of the story. ";
  return p + "\n";
}

long long tokens(std::size_t bytes) {
  return static_cast<long long>((bytes + 3) / 4);
}

// `users` (in `runs` threads, each taking its users' turns in turn) take `rounds` turns each.
Figures measure(bool slotFiles, const std::vector<std::string>& users, int runs, int rounds) {
  test::TempDir dir;
  std::string slotsD = dir / "slots";
  test::fs::create_directories(slotsD);
  test::fs::create_directories(dir / "sessions");
  std::vector<std::string> extra{"--eval-us-per-token", std::to_string(kEvalUsPerToken), "--slots",
                                 std::to_string(runs)};
  if (slotFiles) extra.insert(extra.end(), {"--slot-save-path", slotsD});
  test::StandInEngine engine(dir.path(), "", extra);
  test::Service service(
      {"-chatbot-session-d", dir / "sessions", "-chatbot-working-d", dir.path().string(),
       "-chatbot-cmd", std::string(HTTP_GENERATOR) + " --url " + engine.url(), "-chatbot-n", "8",
       "-chatbot-runs", std::to_string(runs)},
      dir.path());
  if (!service.ready()) throw std::runtime_error("the service did not start: " + service.log());
  auto turn = [&](const std::string& user, const std::string& message) {
    long long t0 = nowNs();
    test::HttpResponse r =
        service.request(test::chatRequest("PUT", user, "Message=" + test::formValue(message)));
    if (r.status != 200) throw std::runtime_error("a turn failed: " + r.body + service.log());
    return static_cast<double>(nowNs() - t0) / 1e6;
  };
  // Each chat started and primed by a first turn, which is not measured.
  for (const auto& u : users) {
    std::string body = "Prompt=" + test::formValue(initialPrompt(u)) + "&ReversePrompt=User%3A";
    if (service.request(test::chatRequest("POST", u, body)).status != 200)
      throw std::runtime_error("a chat did not start: " + service.log());
    turn(u, "Hello.");
  }
  std::size_t before = engine.requests().size();

  Figures f;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < runs; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t u = static_cast<std::size_t>(t); u < users.size(); u += runs) {
          double ms = turn(users[u], "What happens next, " + std::to_string(round) + "?");
          std::lock_guard guard(m);
          f.turnMs.push_back(ms);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // The completions of each chat in order: what each evaluated, and what had grown since the
  // chat's completion before it.
  std::map<std::string, std::string> last;
  // Read once every request has ended: the engine records what a completion evaluated after its
  // answer, which the turn's may have come before.
  std::vector<test::EngineRequest> all = engine.endedRequests();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const test::EngineRequest& r = all[i];
    if (r.target != "/completion") continue;
    std::string prompt(r.body.at("prompt").as_string());
    if (i >= before && last.contains(r.chat)) {
      double fresh = static_cast<double>(tokens(prompt.size() - last[r.chat].size()));
      f.evaluated.push_back(static_cast<double>(r.promptN));
      f.fresh.push_back(fresh);
      f.worstRatio = std::max(f.worstRatio, static_cast<double>(r.promptN) / fresh);
    }
    last[r.chat] = prompt;
  }
  return f;
}

void report(const std::string& what, const Figures& without, const Figures& with) {
  row(what +
          ": prompt tokens evaluated per turn, without / with slot files (the turn's new "
          "tokens: " +
          format("%.0f", median(with.fresh)) + ")",
      format("%.0f", median(without.evaluated)) + " / " + format("%.0f", median(with.evaluated)) +
          format(" (at most %.2f × the new tokens)", with.worstRatio),
      "with ≤ 2 × the new tokens", with.worstRatio <= 2);
  double ratio = median(with.turnMs) / median(without.turnMs);
  row(what + ": time per turn, without / with slot files",
      format("%.0f ms", median(without.turnMs)) + " / " + format("%.0f ms", median(with.turnMs)) +
          format(" (%.3f ×)", ratio),
      "with ≤ 0.2 × without", ratio <= 0.2);
}

int run() {
  const std::vector<std::string> two = {"ann", "bob"};
  report("2 users alternating on 1 slot, chats of 2,000 tokens, 1 ms a prompt token",
         measure(false, two, 1, 5), measure(true, two, 1, 5));
  const std::vector<std::string> eight = {"ann", "bob", "cyd", "dee", "eve", "fay", "gus", "hal"};
  report("8 users on 2 slots, -chatbot-runs 2, the same chats", measure(false, eight, 2, 2),
         measure(true, eight, 2, 2));
  return 0;
}

}  // namespace
}  // namespace palaver::bench

int main() {
  return palaver::bench::main("bench-slots", palaver::bench::run);
}
