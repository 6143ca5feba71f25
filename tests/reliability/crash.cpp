// The crash test. The release service runs with the stand-in generator and is killed with
// SIGKILL at chosen moments of chat turns: while the prompt cache is primed, while the
// generator runs, between the end of the run and the rename of the working file, and after the
// rename. It is started again on the same sessions directory each time, and then each
// transcript must be, byte for byte, its state before the turn or after it; nothing but the
// session files (and a working file of a turn that did not finish) may be in the sessions
// directory; no generator run may outlive the killed service; GET must answer with the chat;
// and the next turn must work and replace any working file left behind.
//
// Then the disk runs full (a small tmpfs, mounted in a mount namespace of this program's own):
// a turn that cannot write fails with its status, 500, and the transcript stays as it was.
//
//   reliability-crash [--kills N] [--seed S]
// prints the rows of the report's table; exit status 1 when a check failed.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "common.h"

namespace palaver::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kUsers = {"ann", "bob", "cy"};
const std::string kReversePrompt = "User:";
const std::set<std::string> kSessionFiles = {"prompt.txt", "initial-prompt.txt",
                                             "reverse-prompt.txt", "cache.bin", "chat.d"};
constexpr std::size_t kRestartAt = 1 << 20;  // a chat this long is started anew

enum Moment { Priming, Running, BeforeRename, AfterRename, kMoments };
const char* const kMomentNames[] = {"while priming", "while the generator runs",
                                    "between the run and the rename", "after the rename"};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void expect(bool ok, const std::string& what) {
  if (!ok) throw Failure(what);
}

struct Chat {
  std::string prompt;
  std::string transcript;
};

// The user's line of a turn and the generator's text: what a turn adds to the transcript.
std::string turnText(const std::string& message, const std::string& reply) {
  return "\n" + kReversePrompt + message + "\n\n" + reply;
}

class Rig {
 public:
  explicit Rig(const fs::path& sessions) : sessions_(sessions) {}

  void start() {
    service_ = std::make_unique<test::Service>(
        std::vector<std::string>{"-chatbot-session-d", sessions_.string(), "-chatbot-working-d",
                                 dir_.path().string(), "-chatbot-cmd",
                                 std::string(STAND_IN_GENERATOR) + " --script " + scriptF(),
                                 // a budget that the longest scripted reply, 256 KiB, stays
                                 // within: more output would be a runaway, and killed
                                 "-chatbot-n", "2048"},
        dir_.path());
    expect(service_->ready(), "the service did not start: " + service_->log());
  }

  // SIGKILL, then the generator runs it left behind are ended too; how many there were.
  int kill() {
    ::kill(service_->pid(), SIGKILL);
    service_->wait();
    service_.reset();
    // A run gets its death signal as the service ends and may still be on its way out for a
    // moment: only a run still there a second later has outlived the service.
    std::vector<pid_t> left;
    for (auto until = Clock::now() + 1s;;) {
      reapOrphans();
      left = liveRuns(scriptF());
      if (left.empty() || Clock::now() >= until) break;
      std::this_thread::sleep_for(1ms);
    }
    for (pid_t p : left) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
    }
    // Killed, they become ours to reap (we are their subreaper) once the service is gone.
    auto until = Clock::now() + 10s;
    for (;;) {
      reapOrphans();
      if (std::none_of(left.begin(), left.end(), test::processExists)) break;
      expect(Clock::now() < until, "a generator run left by the killed service does not end");
      std::this_thread::sleep_for(100us);
    }
    return static_cast<int>(left.size());
  }

  // A new script, with nothing used of it yet.
  void script(const std::string& text) {
    for (const char* suffix : {".state", ".calls", ".lock", ".running"})
      fs::remove(scriptF() + suffix);
    test::writeStandInScript(scriptF(), text);
  }

  test::HttpResponse send(const std::string& method, const std::string& user,
                          const std::string& body) {
    return service_->request(request(method, "/api/v0/chatbot", cookieOf(user), body));
  }

  int port() const { return service_->port(); }
  std::string scriptF() const { return dir_ / "script"; }
  fs::path session(const std::string& user) const { return sessions_ / user; }
  const fs::path& sessions() const { return sessions_; }
  std::string log() const { return service_ ? service_->log() : ""; }

 private:
  test::TempDir dir_;
  fs::path sessions_;
  std::unique_ptr<test::Service> service_;
};

// Waits, polling, until `done` holds; false after ten seconds.
template <class F>
bool waitFor(F done) {
  auto until = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

bool runRecorded(const std::string& scriptF, const std::string& kind, bool ended) {
  for (const auto& c : test::readStandInCalls(scriptF)) {
    if (c.kind == kind && (!ended || c.ended)) return true;
  }
  return false;
}

struct Counts {
  int kills = 0;
  std::array<int, kMoments> byMoment{};
  std::array<int, kMoments> newState{};  // of the aimed transcript
  int transcripts = 0;                   // compared byte for byte
  int workingFilesLeft = 0;
  int orphans = 0;  // generator runs still there a second after the service was killed
  int failures = 0;
};

class CrashTest {
 public:
  CrashTest(unsigned seed, fs::path sessions) : rng_(seed), rig_(std::move(sessions)) {}

  void run(int kills, Counts& counts) {
    rig_.script("");
    rig_.start();
    for (const auto& u : kUsers) startChat(u);
    for (int k = 0; k < kills; ++k) {
      if (k % 100 == 0) std::fprintf(stderr, "reliability-crash: %d kills\n", k);
      try {
        iteration(k, counts);
      } catch (const Failure& f) {
        ++counts.failures;
        std::fprintf(stderr, "kill %d: %s\n", k, f.what());
        if (counts.failures > 10) throw;
        recover();
      }
    }
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void startChat(const std::string& user) {
    Chat c;
    c.prompt = "A chat of " + user + ".\n";
    auto r =
        rig_.send("POST", user,
                  "Prompt=" + formValue(c.prompt) + "&ReversePrompt=" + formValue(kReversePrompt));
    expect(r.status == 200, "POST answered " + std::to_string(r.status));
    c.transcript = c.prompt;
    chats_[user] = c;
  }

  // After a failed check: the files as they are now are the state the next turn starts from.
  void recover() {
    rig_.script("");
    try {
      rig_.kill();
    } catch (...) {
    }
    rig_.start();
    for (const auto& u : kUsers)
      chats_[u].transcript = test::readAll(rig_.session(u) / "prompt.txt");
  }

  std::string reply(int k) {
    // Mostly short; now and then long enough that writing and syncing it takes a while.
    int size = uniform(0, 9) < 8 ? uniform(0, 200) : uniform(16 << 10, 256 << 10);
    std::string filler;
    filler.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) filler += "abcdefghij klmnopqrst\n"[i % 22];
    return "Bot: turn " + std::to_string(k) + " " + filler + "\n" + kReversePrompt;
  }

  void iteration(int k, Counts& counts) {
    auto moment = static_cast<Moment>(k % kMoments);
    std::size_t busy = static_cast<std::size_t>(uniform(1, static_cast<int>(kUsers.size())));
    std::vector<std::string> users(kUsers.begin(), kUsers.begin() + static_cast<long>(busy));
    std::string text = reply(k), message = "turn " + std::to_string(k);
    int delayMs = uniform(5, 30);

    std::string script;
    for (std::size_t i = 0; i < busy; ++i) {
      if (moment == Priming) script += "prime delay_ms=" + std::to_string(delayMs) + "\n";
      script += "gen reply=" + test::standInValue(text);
      if (moment == Running) script += " delay_ms=" + std::to_string(delayMs);
      script += "\n";
    }
    rig_.script(script);
    if (moment == Priming) {
      for (const auto& u : users) fs::remove(rig_.session(u) / "cache.bin");
    }
    std::map<std::string, std::string> after;
    for (const auto& u : users) after[u] = chats_[u].transcript + turnText(message, text);

    // The clients hold only the port: the service goes from under them.
    std::vector<std::thread> clients;
    for (const auto& u : users) {
      std::string raw =
          request("PUT", "/api/v0/chatbot", cookieOf(u), "Message=" + formValue(message));
      clients.emplace_back([port = rig_.port(), raw] {
        test::Connection c(port);
        c.send(raw);
        c.read();
      });
    }
    bool aimed = true;
    switch (moment) {
      case Priming:
        aimed = waitFor([&] { return runRecorded(rig_.scriptF(), "prime", false); });
        std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, (delayMs + 1) * 1000)));
        break;
      case Running:
        aimed = waitFor([&] { return runRecorded(rig_.scriptF(), "gen", false); });
        std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, (delayMs + 1) * 1000)));
        break;
      case BeforeRename:
        aimed = waitFor([&] { return runRecorded(rig_.scriptF(), "gen", true); });
        std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 1500)));
        break;
      case AfterRename: {
        fs::path promptF = rig_.session(users[0]) / "prompt.txt";
        std::size_t size = after[users[0]].size();
        aimed = waitFor([&] {
          std::error_code ec;
          return fs::file_size(promptF, ec) == size;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 500)));
        break;
      }
      case kMoments:
        break;
    }
    std::string log = rig_.log();
    counts.orphans += rig_.kill();
    for (auto& c : clients) c.join();
    ++counts.kills;
    ++counts.byMoment[moment];
    expect(aimed,
           std::string("the moment to kill never came: ") + kMomentNames[moment] + "\n" + log);

    // Every transcript is its old state or, for a user whose turn was under way, its new one.
    for (const auto& u : kUsers) {
      std::string now = test::readAll(rig_.session(u) / "prompt.txt");
      ++counts.transcripts;
      bool old = now == chats_[u].transcript;
      bool renewed = after.count(u) && now == after[u];
      expect(old || renewed, "the transcript of " + u + " is neither its old nor its new state (" +
                                 std::to_string(now.size()) + " bytes) " + kMomentNames[moment]);
      if (renewed) chats_[u].transcript = now;
      if (u == users[0] && renewed) ++counts.newState[moment];
    }
    checkEntries(counts);

    rig_.start();
    for (const auto& u : kUsers) {
      auto got = rig_.send("GET", u, "");
      expect(got.status == 200, "GET after the restart answered " + std::to_string(got.status));
      expect(got.body == chatRecord(chats_[u].transcript, chats_[u].prompt, kReversePrompt),
             "GET after the restart does not show the transcript of " + u);
    }
    // The next turn of every user works from the state that survived.
    std::string next = "Bot: next " + std::to_string(k) + "\n" + kReversePrompt;
    std::string nextScript;
    for (std::size_t i = 0; i < kUsers.size(); ++i)
      nextScript += "gen reply=" + test::standInValue(next) + "\n";
    rig_.script(nextScript);
    for (const auto& u : kUsers) {
      std::string m = "next " + std::to_string(k);
      auto got = rig_.send("PUT", u, "Message=" + formValue(m));
      expect(got.status == 200,
             "the next turn answered " + std::to_string(got.status) + ": " + got.body);
      expect(got.body == next.substr(0, next.size() - kReversePrompt.size()),
             "the next turn's reply");
      chats_[u].transcript += turnText(m, next);
      expect(test::readAll(rig_.session(u) / "prompt.txt") == chats_[u].transcript,
             "the transcript after the next turn");
      expect(!fs::exists(rig_.session(u) / "input.txt"), "a working file after a whole turn");
      if (chats_[u].transcript.size() > kRestartAt) startChat(u);
    }
  }

  void checkEntries(Counts& counts) {
    std::set<std::string> allowed(kUsers.begin(), kUsers.end());
    allowed.insert("chatbot.stderr");
    for (const auto& name : entriesOf(rig_.sessions())) {
      expect(allowed.count(name), "an unexpected entry in the sessions directory: " + name);
    }
    for (const auto& u : kUsers) {
      for (const auto& name : entriesOf(rig_.session(u))) {
        if (name == "input.txt") {
          ++counts.workingFilesLeft;
          continue;
        }
        expect(kSessionFiles.count(name),
               "an unexpected file in the session of " + u + ": " + name);
      }
    }
  }

  std::mt19937 rng_;
  Rig rig_;
  std::map<std::string, Chat> chats_;
};

// The disk-full part, in a process of its own: a mount namespace, a small tmpfs, and turns
// that find less and less room. Prints its rows; returns the number of failed checks, or -1
// when no namespace could be made.
int diskFull(const fs::path& base, std::string* how) {
  if (::unshare(CLONE_NEWNS) == 0) {
    *how = "a mount namespace of its own";
  } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    *how = "an unprivileged user and mount namespace";
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    test::writeAll("/proc/self/setgroups", "deny");
    test::writeAll("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    test::writeAll("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  } else {
    *how = std::string("no mount namespace: ") + std::strerror(errno);
    return -1;
  }
  fs::path full = base / "full";
  fs::create_directories(full);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("palaver-full", full.c_str(), "tmpfs", 0, "size=2m") != 0) {
    *how += std::string(", but no tmpfs: ") + std::strerror(errno);
    return -1;
  }

  int failed = 0, refused = 0, passed = 0, cases = 0;
  Rig rig(full / "sessions");
  rig.script("");
  rig.start();
  const std::string user = "ann";
  std::string prompt(16 << 10, 'p');
  prompt += "\n";
  std::string reply = "Bot: " + std::string(12 << 10, 'r') + "\n" + kReversePrompt;
  std::string transcript;
  fs::path filler = full / "filler";
  for (int pages = 0; pages <= 24; ++pages) {
    // Each case from the same state: a chat started and its first turn taken (so the cache
    // is primed), then the disk filled up to as many free pages as the case leaves.
    rig.script("gen reply=" + test::standInValue(reply) + "\ngen reply=" +
               test::standInValue(reply) + "\ngen reply=" + test::standInValue(reply) + "\n");
    auto started = rig.send("POST", user,
                            "Prompt=" + formValue(prompt) + "&ReversePrompt=User%3A&Message=first");
    if (started.status != 200) return 1;
    transcript = prompt + turnText("first", reply);
    // The disk filled, then as many pages let go as this case leaves free.
    {
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::string chunk(4096, 'f');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      off_t size = ::lseek(fd, 0, SEEK_END);
      ::ftruncate(fd, std::max<off_t>(0, size - pages * 4096));
      ::close(fd);
    }
    std::string message = "full " + std::to_string(pages);
    std::string after = transcript + turnText(message, reply);
    auto got = rig.send("PUT", user, "Message=" + formValue(message));
    std::string now = test::readAll(rig.session(user) / "prompt.txt");
    ++cases;
    if (got.status == 200) {
      ++passed;
      if (now != after)
        ++failed, std::fprintf(stderr, "disk full: a whole turn left a wrong transcript\n");
      transcript = after;
    } else {
      ++refused;
      if (got.status != 500 || got.body != "internal server error\n") {
        ++failed;
        std::fprintf(stderr, "disk full: a turn answered %d %s\n", got.status, got.body.c_str());
      }
      if (now != transcript) ++failed, std::fprintf(stderr, "disk full: the transcript changed\n");
      auto read = rig.send("GET", user, "");
      if (read.status != 200 || read.body != chatRecord(transcript, prompt, kReversePrompt)) {
        ++failed;
        std::fprintf(stderr, "disk full: GET answered %d\n", read.status);
      }
    }
    fs::remove(filler);
    if (got.status != 200) {
      // With room again, the same message goes through once.
      auto again = rig.send("PUT", user, "Message=" + formValue(message));
      transcript = after;
      if (again.status != 200 || test::readAll(rig.session(user) / "prompt.txt") != transcript) {
        ++failed;
        std::fprintf(stderr, "disk full: the turn after the disk had room answered %d\n",
                     again.status);
      }
    }
  }
  row("disk full: turns with too little room refused with 500, transcript unchanged",
      std::to_string(refused) + " of " + std::to_string(cases) + " (" + std::to_string(passed) +
          " had room and went through)",
      "≥ 1 refused, 0 wrong", refused > 0 && failed == 0);
  rig.kill();
  return failed + (refused == 0);
}

int run(int argc, char** argv) {
  int kills = 1000;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--kills") kills = std::stoi(argv[i + 1]);
    if (flag == "--seed") seed = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  raiseFileLimit();
  becomeSubreaper();

  test::TempDir dir;
  Counts counts;
  auto start = Clock::now();
  CrashTest test(seed, dir.path() / "sessions");
  test.run(kills, counts);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::string split;
  for (int m = 0; m < kMoments; ++m) {
    if (!split.empty()) split += "; ";
    split += std::string(kMomentNames[m]) + " " + std::to_string(counts.byMoment[m]) + " (" +
             std::to_string(counts.newState[m]) + " new)";
  }
  row("crash test: SIGKILLs survived, restarted on the same sessions directory (seed " +
          std::to_string(seed) + ", " + std::to_string(static_cast<int>(seconds)) + " s)",
      std::to_string(counts.kills - counts.failures) + " of " + std::to_string(counts.kills),
      "≥ 1000, all", counts.failures == 0 && counts.kills >= 1000);
  row("crash test: kills by moment (transcripts found in their new state)", split);
  row("crash test: transcripts checked byte for byte, old or new state",
      std::to_string(counts.transcripts) + ", " + std::to_string(counts.failures) + " wrong",
      "0 wrong", counts.failures == 0);
  row("crash test: working files left by a killed turn, each replaced by the next turn",
      std::to_string(counts.workingFilesLeft));
  row("crash test: generator runs that outlived the killed service (ended by the test)",
      std::to_string(counts.orphans), "0", counts.orphans == 0);

  int status = counts.failures == 0 && counts.orphans == 0 ? 0 : 1;
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    std::string how;
    int failed = diskFull(dir.path(), &how);
    if (failed < 0)
      row("disk full", "not run: " + how, "", 0);
    else
      std::fprintf(stderr, "disk full: run in %s\n", how.c_str());
    std::fflush(stdout);
    std::_Exit(failed == 0 ? 0 : 1);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  return status;
}

}  // namespace
}  // namespace palaver::reliability

int main(int argc, char** argv) {
  return palaver::reliability::guardedMain("reliability-crash", palaver::reliability::run, argc,
                                           argv);
}
