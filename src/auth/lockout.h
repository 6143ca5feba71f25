#pragma once
// Failed sign-ins, counted for each name and for each client address over the last 15 minutes.
// Five failures for a name, or twenty from an address, lock it out: its next attempts are
// refused unchecked until the oldest of those failures is 15 minutes old. Attempts still being
// checked count as failures until they end, so that a client cannot start more at once than it
// may fail. The tables are bounded: at most 10,000 names and 10,000 addresses are followed; when
// one is full, entries without recent failures go first, then those that failed longest ago.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace palaver::auth {

class Lockouts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kNameFailures = 5;
  static constexpr std::size_t kAddressFailures = 20;
  static constexpr Clock::duration kWindow = std::chrono::minutes(15);
  static constexpr std::size_t kMaxTracked = 10000;
  // Checks under way at once, whoever asks: each holds a thread of the hashing pool or waits
  // for one, and a flood of them from many addresses would otherwise queue without end.
  static constexpr std::size_t kMaxChecking = 256;

  enum class Verdict { Admitted, LockedOut, Busy };
  struct Admission {
    Verdict verdict;
    std::chrono::seconds retryAfter{0};  // for LockedOut and Busy
  };
  // Before a password is checked: whether it may be. An admitted attempt must be ended.
  Admission begin(const std::string& name, const std::string& address, Clock::time_point now);
  // After the check. A success clears the name's failures. Returns a log line for each
  // lockout that this failure began; it names the name only when `known` (an account's), since
  // what was typed as a name may be a password.
  std::vector<std::string> end(const std::string& name, const std::string& address, bool failed,
                               bool known, Clock::time_point now);

  // An API key's check, which takes no time and knows no name: how long the address is locked
  // out (0: it may try), and, for a key that was wrong, its failure counted, with a log line for
  // a lockout that it began.
  std::chrono::seconds addressLockedOut(const std::string& address, Clock::time_point now);
  std::vector<std::string> failAddress(const std::string& address, Clock::time_point now);

  struct Counts {
    std::uint64_t failures = 0;  // passwords checked and found wrong (keys are not counted)
    std::uint64_t lockouts = 0;  // names and addresses locked out
  };
  Counts counts() const;
  // Names and addresses followed now (bounded by kMaxTracked each).
  std::size_t tracked() const;

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
    std::size_t checking = 0;
    Clock::time_point lastFailure{};
    bool locked = false;
  };
  using Table = std::unordered_map<std::string, Entry>;
  static void prune(Entry& e, std::size_t limit, Clock::time_point now);
  static Entry* entryFor(Table& table, const std::string& key, Clock::time_point now);
  // How long `e` stays locked out, or zero when it may try.
  static std::chrono::seconds lockedFor(Entry& e, std::size_t limit, Clock::time_point now);
  // Counts a failure of `e` (`what` names it in the log line of a lockout that it begins).
  void fail(Entry& e, std::size_t limit, const std::string& what, Clock::time_point now,
            std::vector<std::string>* begun);

  mutable std::mutex mutex_;
  Table names_, addresses_;
  std::size_t checking_ = 0;
  Counts counts_;
};

// A lockout's wait as its messages say it: whole minutes, rounded up ("1 minute", "5 minutes").
std::string minutesText(std::chrono::seconds wait);

}  // namespace palaver::auth
