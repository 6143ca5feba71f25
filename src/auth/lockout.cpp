#include "auth/lockout.h"

#include <algorithm>

namespace palaver::auth {
namespace {

using Clock = Lockouts::Clock;

std::chrono::seconds roundedUp(Clock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return std::max(s, std::chrono::seconds(1));
}

}  // namespace

void Lockouts::prune(Entry& e, std::size_t limit, Clock::time_point now) {
  auto stale = std::find_if(e.failures.begin(), e.failures.end(),
                            [&](Clock::time_point t) { return t + kWindow > now; });
  e.failures.erase(e.failures.begin(), stale);
  if (e.failures.size() < limit) e.locked = false;
}

Lockouts::Entry* Lockouts::entryFor(Table& table, const std::string& key, Clock::time_point now) {
  if (auto it = table.find(key); it != table.end()) return &it->second;
  if (table.size() >= kMaxTracked) {
    std::erase_if(table, [&](const auto& kv) {
      const Entry& e = kv.second;
      return e.checking == 0 && (e.failures.empty() || e.failures.back() + kWindow <= now);
    });
  }
  if (table.size() >= kMaxTracked) {
    // A hundredth of the table goes at once, those that failed longest ago, so that a flood of
    // new names pays for the scan once in a hundred.
    std::vector<std::pair<Clock::time_point, Table::iterator>> evictable;
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.checking == 0) evictable.emplace_back(it->second.lastFailure, it);
    }
    if (evictable.empty()) return nullptr;
    std::size_t n = std::min(evictable.size(), kMaxTracked / 100);
    std::nth_element(evictable.begin(), evictable.begin() + static_cast<long>(n - 1),
                     evictable.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) table.erase(evictable[i].second);
  }
  return &table[key];
}

Lockouts::Admission Lockouts::begin(const std::string& name, const std::string& address,
                                    Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (checking_ >= kMaxChecking) return {Verdict::Busy, std::chrono::seconds(1)};
  // The address first: a locked-out address makes no entry for the names it tries.
  Entry* a = entryFor(addresses_, address, now);
  if (!a) return {Verdict::Busy, std::chrono::seconds(1)};
  if (auto s = lockedFor(*a, kAddressFailures, now); s.count()) return {Verdict::LockedOut, s};
  Entry* n = entryFor(names_, name, now);
  if (!n) return {Verdict::Busy, std::chrono::seconds(1)};
  if (auto s = lockedFor(*n, kNameFailures, now); s.count()) return {Verdict::LockedOut, s};
  ++a->checking;
  ++n->checking;
  ++checking_;
  return {Verdict::Admitted};
}

std::vector<std::string> Lockouts::end(const std::string& name, const std::string& address,
                                       bool failed, bool known, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> begun;
  --checking_;
  // Entries under check are never evicted.
  Entry& n = names_[name];
  Entry& a = addresses_[address];
  --n.checking;
  --a.checking;
  if (!failed) {
    n.failures.clear();
    n.locked = false;
    return begun;
  }
  ++counts_.failures;
  fail(a, kAddressFailures, "the address " + address, now, &begun);
  fail(n, kNameFailures, known ? "the name " + name : "a name without an account", now, &begun);
  return begun;
}

std::chrono::seconds Lockouts::lockedFor(Entry& e, std::size_t limit, Clock::time_point now) {
  prune(e, limit, now);
  if (e.failures.size() + e.checking < limit) return std::chrono::seconds(0);
  if (e.failures.size() < limit) return std::chrono::seconds(1);  // its checks under way
  return roundedUp(e.failures[e.failures.size() - limit] + kWindow - now);
}

void Lockouts::fail(Entry& e, std::size_t limit, const std::string& what, Clock::time_point now,
                    std::vector<std::string>* begun) {
  prune(e, limit, now);
  e.failures.push_back(now);
  e.lastFailure = now;
  // Only the latest `limit` failures tell when the lockout ends.
  if (e.failures.size() > limit) e.failures.erase(e.failures.begin());
  if (!e.locked && e.failures.size() >= limit) {
    e.locked = true;
    ++counts_.lockouts;
    begun->push_back("sign-in: " + what + " locked out after " + std::to_string(limit) +
                     " failed sign-ins within 15 minutes");
  }
}

std::chrono::seconds Lockouts::addressLockedOut(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? std::chrono::seconds(0)
                                : lockedFor(it->second, kAddressFailures, now);
}

std::vector<std::string> Lockouts::failAddress(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> begun;
  // A table full of addresses under check has no room: the failure goes uncounted, as an
  // attempt refused as busy would.
  if (Entry* a = entryFor(addresses_, address, now))
    fail(*a, kAddressFailures, "the address " + address, now, &begun);
  return begun;
}

Lockouts::Counts Lockouts::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t Lockouts::tracked() const {
  std::lock_guard lock(mutex_);
  return names_.size() + addresses_.size();
}

std::string minutesText(std::chrono::seconds wait) {
  auto m = (wait.count() + 59) / 60;
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

}  // namespace palaver::auth
