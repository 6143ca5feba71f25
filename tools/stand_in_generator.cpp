// stand-in-generator: a TEST DOUBLE for the generator program that palaver runs. It loads no
// model and generates nothing: it speaks the two command lines of the runner and its output
// contract (priming creates the prompt-cache file; generation writes one leading byte, the -f
// file byte for byte, and then a reply), so that the service can be run, tested and measured
// on a machine without the real program.
//
// Without --script it answers every generation with a short fixed sentence about the last
// user line (demo mode, for trying the service by hand). With --script FILE it follows the
// records of FILE, one run after another, and writes what it was asked and what it saw into
// FILE.calls for the tests to check. The usage text below documents both.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "stand_in_script.h"

namespace {

constexpr char kUsage[] =
    R"(stand-in-generator: a TEST DOUBLE for the generator program, not a language model.

usage: stand-in-generator [--script FILE] ARGS

ARGS is exactly one of the two forms the service uses:
  --batch-size 8 --prompt-cache C -f F --n_predict 1
      priming: reads F, creates the cache file C, exits 0
  -f F --prompt-cache-all --prompt-cache C -n N [--reverse-prompt R]
      generation: writes one leading space, the file F byte for byte, then a reply
Anything else is refused with exit status 2.

Without --script (demo mode) the reply is a short fixed sentence that repeats the last
non-blank line of F (less R at its start), followed by a line feed and R when R is given.

With --script FILE, FILE holds one record per line; blank lines and lines starting with #
are ignored. A record is "prime" or "gen" followed by key=value pairs separated by blanks.
A value is bare (no blanks) or double-quoted with the escapes \n \t \r \\ \" \xHH.
Priming runs take the prime records in order, generation runs the gen records; once a
kind's records are used up, its runs behave as in demo mode.
  gen keys:   reply=TEXT   the new text after the echo (default: the demo reply)
              echo=FORM    exact: the leading byte(s) and F; nolf: the same less F's final
                           line feed; nolead: F with no leading byte; garbled: the leading
                           byte(s) and as many bytes as F has, each different from F's;
                           short: the leading byte(s) and the first half of F, no reply
              lead=TEXT    the leading byte(s) (default: one space)
              stdout=TEXT  written instead of the leading byte, echo and reply
              stderr=TEXT  written to standard error after standard output
              exit=N       exit status (default 0)
              delay_ms=N   sleep before exiting
              hang=1       after writing, sleep until killed
  prime keys: exit=N, output=TEXT (standard output), stderr=TEXT, nocache=1 (do not
              create C), delay_ms=N, hang=1
Records of the runs, for tests: FILE.state counts the records used (under flock on
FILE.lock); FILE.calls gets, per run, one line when it starts,
  start PID KIND MONOTONIC_NS CWD $PWD STDIN_TARGET FDS_ABOVE_2 ARGV0 ARGV1 ...
and one when it exits normally,
  end PID MONOTONIC_NS OVERLAP
fields separated by tabs and escaped as \t \n \\; OVERLAP is 1 when another run held
FILE.running at the same time.
)";

long long monotonicNs();

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void appendLine(const std::string& path, const std::vector<std::string>& fields);

// Set once the start line is written: every exit from then on writes the end line.
std::string callsF;
bool overlapped = false;

void recordEnd() {
  if (callsF.empty()) return;
  appendLine(callsF, {"end", std::to_string(::getpid()), std::to_string(monotonicNs()),
                      overlapped ? "1" : "0"});
  callsF.clear();
}

[[noreturn]] void fail(int status, const std::string& message) {
  writeAll(2, "stand-in-generator: " + message + "\n");
  recordEnd();
  std::exit(status);
}

[[noreturn]] void usageError(const std::string& message) {
  writeAll(2, "stand-in-generator: " + message + "\n\n" + kUsage);
  std::exit(2);
}

bool readWhole(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::size_t size =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  out->resize(size + 1);  // a transcript of megabytes in a few reads
  std::size_t len = 0;
  for (;;) {
    if (len == out->size()) out->resize(out->size() * 2);
    ssize_t n = ::read(fd, out->data() + len, out->size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      out->resize(len);
      errno = err;
      return n == 0;
    }
    len += static_cast<std::size_t>(n);
  }
}

long long monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// What the process was given, taken before it opens anything of its own.
struct Startup {
  long long startNs = monotonicNs();
  std::string fds;
  std::string stdinTarget;
  std::string cwd;
  std::string pwd;
};

Startup observeStartup() {
  Startup s;
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd > 2 && fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    if (!s.fds.empty()) s.fds += ',';
    s.fds += std::to_string(fd);
  }
  char target[4096];
  ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
  if (n > 0) s.stdinTarget.assign(target, static_cast<std::size_t>(n));
  if (::getcwd(target, sizeof target)) s.cwd = target;
  if (const char* pwd = std::getenv("PWD")) s.pwd = pwd;
  return s;
}

std::string escapeField(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void appendLine(const std::string& path, const std::vector<std::string>& fields) {
  std::string line;
  for (const auto& f : fields) {
    if (!line.empty()) line += '\t';
    line += escapeField(f);
  }
  line += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    writeAll(2, "stand-in-generator: cannot open " + path + ": " + std::strerror(errno) + "\n");
    std::exit(1);
  }
  writeAll(fd, line);  // one write: lines of concurrent runs never mix
  ::close(fd);
}

// Takes the next unused record of `kind` from the script, or none when they are used up.
const stand_in::Record* takeRecord(const std::string& script,
                                   const std::vector<stand_in::Record>& records,
                                   const std::string& kind) {
  int lock = ::open((script + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) fail(1, "cannot lock " + script + ".lock");
  std::string state;
  long used[2] = {0, 0};  // prime, gen
  if (readWhole(script + ".state", &state)) {
    std::sscanf(state.c_str(), "prime %ld gen %ld", &used[0], &used[1]);
  }
  long& mine = used[kind == "gen" ? 1 : 0];
  long index = mine;
  long seen = 0;
  const stand_in::Record* found = nullptr;
  for (const auto& r : records) {
    if (r.kind != kind) continue;
    if (seen++ == index) {
      found = &r;
      break;
    }
  }
  if (found) ++mine;
  std::string text = "prime " + std::to_string(used[0]) + " gen " + std::to_string(used[1]) + "\n";
  int fd = ::open((script + ".state").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(1, "cannot write " + script + ".state");
  writeAll(fd, text);
  ::close(fd);
  ::close(lock);
  return found;
}

struct Args {
  bool priming = false;
  std::string inputF, cacheF, n, reversePrompt;
  bool hasReversePrompt = false;
};

bool isInteger(const std::string& s) {
  std::size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
  return s.size() > start && s.find_first_not_of("0123456789", start) == std::string::npos;
}

bool parseArgs(const std::vector<std::string>& a, Args* out) {
  if (a.size() == 8 && a[0] == "--batch-size" && a[1] == "8" && a[2] == "--prompt-cache" &&
      a[4] == "-f" && a[6] == "--n_predict" && a[7] == "1") {
    out->priming = true;
    out->cacheF = a[3];
    out->inputF = a[5];
    return true;
  }
  if ((a.size() == 7 || (a.size() == 9 && a[7] == "--reverse-prompt")) && a[0] == "-f" &&
      a[2] == "--prompt-cache-all" && a[3] == "--prompt-cache" && a[5] == "-n" && isInteger(a[6])) {
    out->inputF = a[1];
    out->cacheF = a[4];
    out->n = a[6];
    out->hasReversePrompt = a.size() == 9;
    if (out->hasReversePrompt) out->reversePrompt = a[8];
    return true;
  }
  return false;
}

std::string trimBlanks(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string demoReply(const std::string& transcript, const Args& args) {
  std::string line;
  for (std::size_t end = transcript.size(); end > 0;) {
    std::size_t feed = transcript.rfind('\n', end - 1);
    std::size_t start = feed == std::string::npos ? 0 : feed + 1;
    std::string_view candidate = std::string_view(transcript).substr(start, end - start);
    if (!trimBlanks(candidate).empty()) {
      line = candidate;
      break;
    }
    if (feed == std::string::npos) break;
    end = feed;
  }
  std::string trimmedPrompt = trimBlanks(args.reversePrompt);
  if (args.hasReversePrompt && line.starts_with(args.reversePrompt)) {
    line.erase(0, args.reversePrompt.size());
  } else if (!trimmedPrompt.empty() && line.starts_with(trimmedPrompt)) {
    line.erase(0, trimmedPrompt.size());
  }
  line = trimBlanks(line);
  std::string reply = line.empty()
                          ? "(stand-in generator, not a language model) There is nothing to answer."
                          : "(stand-in generator, not a language model) You said: " + line;
  if (args.hasReversePrompt) reply += "\n" + args.reversePrompt;
  return reply;
}

std::string garble(std::string_view s) {
  std::string out(s.size(), '#');
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '#') out[i] = '*';
  }
  return out;
}

void generate(const Args& args, const std::string& transcript, const stand_in::Record* r) {
  if (r && r->has("stdout")) {
    writeAll(1, r->get("stdout", ""));
    return;
  }
  std::string lead = r ? r->get("lead", " ") : " ";
  std::string echo = r ? r->get("echo", "exact") : "exact";
  std::string_view file = transcript;
  if (echo != "nolead") writeAll(1, lead);
  if (echo == "short") {
    writeAll(1, file.substr(0, file.size() / 2));
    return;
  }
  if (echo == "nolf" && file.ends_with('\n')) file.remove_suffix(1);
  if (echo == "garbled") {
    writeAll(1, garble(file));
  } else {
    writeAll(1, file);
  }
  writeAll(1, r && r->has("reply") ? r->get("reply", "") : demoReply(transcript, args));
}

void prime(const Args& args, const stand_in::Record* r) {
  if (r && r->has("output")) writeAll(1, r->get("output", ""));
  if (r && r->number("nocache", 0) == 1) return;
  int fd = ::open(args.cacheF.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(1, "cannot create " + args.cacheF + ": " + std::strerror(errno));
  writeAll(fd, "stand-in prompt cache\n");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Startup startup = observeStartup();
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> rest(all.begin() + (argc > 0 ? 1 : 0), all.end());
  if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
    writeAll(1, kUsage);
    return 0;
  }
  std::string script;
  if (!rest.empty() && rest[0] == "--script") {
    if (rest.size() < 2) usageError("--script needs a file");
    script = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  Args args;
  if (!parseArgs(rest, &args)) {
    std::string line;
    for (const auto& a : rest) line += " " + a;
    usageError("not a command line of the service:" + line);
  }
  std::string kind = args.priming ? "prime" : "gen";

  const stand_in::Record* record = nullptr;
  std::vector<stand_in::Record> records;
  if (!script.empty()) {
    std::string text, error;
    if (!readWhole(script, &text)) fail(2, "cannot read the script " + script);
    auto parsed = stand_in::parseScript(text, &error);
    if (!parsed) fail(2, script + ": " + error);
    records = std::move(*parsed);
    // Held until exit (also by a run that is killed): a second run that finds it taken ran at
    // the same time as another.
    int running = ::open((script + ".running").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    overlapped = running < 0 || ::flock(running, LOCK_EX | LOCK_NB) != 0;
    record = takeRecord(script, records, kind);
    std::vector<std::string> start = {"start",
                                      std::to_string(::getpid()),
                                      kind,
                                      std::to_string(startup.startNs),
                                      startup.cwd,
                                      startup.pwd,
                                      startup.stdinTarget,
                                      startup.fds};
    start.insert(start.end(), all.begin(), all.end());
    appendLine(script + ".calls", start);
    callsF = script + ".calls";
  }

  std::string transcript;
  if (!readWhole(args.inputF, &transcript)) {
    fail(1, "cannot read " + args.inputF + ": " + std::strerror(errno));
  }
  if (args.priming) {
    prime(args, record);
  } else {
    generate(args, transcript, record);
  }
  if (record && record->has("stderr")) writeAll(2, record->get("stderr", ""));
  if (record && record->number("delay_ms", 0) > 0) sleepMs(record->number("delay_ms", 0));
  if (record && record->number("hang", 0) == 1) {
    for (;;) ::pause();
  }
  int status = record ? static_cast<int>(record->number("exit", 0)) : 0;
  recordEnd();
  return status;
}
