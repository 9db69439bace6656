#pragma once
// What sign-in must remember between requests, in memory: the TOTP time step each user last logged
// in (or enrolled) with, so that an observed code cannot be replayed within its window, and the
// failed attempts at a password and at a second factor, so that neither can be guessed at speed.
//
// Failures are counted per account, never per token or per connection: a new pending token or a
// new connection starts no new count. Passwords at login are refused per pair of name and source
// address, so that nobody can lock an account out from an address of their own; the failures of a
// name from every address only slow its logins down. The state is one process's; a second instance behind the
// same address would need these counts in a store both share (a table or a cache with atomic
// increments and expiry), or an attacker could spread guesses over the instances.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::api {

// A bounded map of numbers with a time-to-live from the last change; every operation is atomic.
template <class Key>
class ExpiringCounters {
 public:
  using Clock = std::chrono::steady_clock;
  ExpiringCounters(std::size_t capacity, Clock::duration ttl) : capacity_(capacity), ttl_(ttl) {}

  // Stores `value` when it is above the stored one (an absent or expired entry is below every
  // value); true when it did.
  bool raise(const Key& key, std::int64_t value) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto it = map_.find(key);
    if (it != map_.end() && now - it->second.changed < ttl_ && it->second.value >= value) return false;
    if (it == map_.end() && map_.size() >= capacity_) {
      for (auto i = map_.begin(); i != map_.end();) i = now - i->second.changed >= ttl_ ? map_.erase(i) : std::next(i);
      // Still full of live entries: drop the oldest one.
      if (map_.size() >= capacity_) {
        auto oldest = map_.begin();
        for (auto i = map_.begin(); i != map_.end(); ++i) {
          if (i->second.changed < oldest->second.changed) oldest = i;
        }
        map_.erase(oldest);
      }
    }
    map_[key] = Entry{value, now};
    return true;
  }

  // Whether the key holds a value that has not expired.
  bool live(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    return it != map_.end() && Clock::now() - it->second.changed < ttl_;
  }

 private:
  struct Entry {
    std::int64_t value;
    Clock::time_point changed;
  };
  std::mutex mutex_;
  std::unordered_map<Key, Entry> map_;
  std::size_t capacity_;
  Clock::duration ttl_;
};

// Attempts per key within a window that opens with the key's first attempt. An attempt is counted
// when it is admitted, before its verdict, so that concurrent guesses cannot all pass the check
// before any of them is counted; a success clears the key, an attempt that reached no verdict is
// given back. Once `limit` attempts are counted the key is refused until its window closes.
class AttemptWindows {
 public:
  AttemptWindows(std::size_t capacity, std::int64_t limit, std::chrono::seconds window, Clock clock);

  struct Admission {
    bool admitted = false;
    std::chrono::seconds retry_after{0};  // when refused: the whole seconds until the window closes
    // When refused only because attempts of the key are still awaiting their verdict: the key
    // admits again once they are settled as passed (the owner's own parallel requests).
    bool awaiting_verdicts = false;
    std::int64_t count = 0;  // the attempts counted in the window, this one included
  };
  Admission admit(const std::string& key);
  // An admitted attempt reached its verdict without passing: it stays counted.
  void settle(const std::string& key);
  // Whether the key is refused now; counts nothing.
  bool refusing(const std::string& key);
  // The attempts counted in the key's open window; 0 without one.
  std::int64_t count(const std::string& key);
  void give_back(const std::string& key);
  void clear(const std::string& key);
  // Clears every key that begins with `prefix`.
  void clear_prefix(std::string_view prefix);
  // The number of keys held, closed windows included until they are dropped.
  std::size_t size();

 private:
  struct Entry {
    std::int64_t count = 0;
    std::int64_t pending = 0;  // counted attempts still without a verdict
    Timestamp opened;
  };
  bool open(const Entry& e, Timestamp now) const;
  void make_room(Timestamp now);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> map_;
  std::size_t capacity_;
  std::int64_t limit_;
  std::chrono::seconds window_;
  Clock clock_;
};

// One attempt, counted from its admission to its verdict: failed() keeps it counted, passed()
// clears the key, and an attempt that ends without a verdict (a server fault, a request the check
// never looked at) is given back when the object goes.
class CountedAttempt {
 public:
  CountedAttempt(AttemptWindows& windows, std::string key)
      : windows_(windows), key_(std::move(key)), admission_(windows_.admit(key_)) {}
  CountedAttempt(const CountedAttempt&) = delete;
  CountedAttempt& operator=(const CountedAttempt&) = delete;
  ~CountedAttempt() {
    if (admission_.admitted && !settled_) windows_.give_back(key_);
  }
  bool admitted() const { return admission_.admitted; }
  bool awaiting_verdicts() const { return admission_.awaiting_verdicts; }
  std::chrono::seconds retry_after() const { return admission_.retry_after; }
  std::int64_t count() const { return admission_.count; }
  void failed() {
    if (admission_.admitted && !settled_) windows_.settle(key_);
    settled_ = true;
  }
  void passed() {
    settled_ = true;
    windows_.clear(key_);
  }
  // Passed, but the other attempts of the key stay counted (a check that proves one thing must not
  // wipe the failures of another).
  void passed_alone() {
    if (admission_.admitted && !settled_) windows_.give_back(key_);
    settled_ = true;
  }

 private:
  AttemptWindows& windows_;
  std::string key_;
  AttemptWindows::Admission admission_;
  bool settled_ = false;
};

// Admits an attempt of `key` like CountedAttempt, but while the key refuses only because attempts
// of its own still await their verdicts (the owner's parallel requests), waits for them instead of
// refusing, for up to `patience`.
boost::asio::awaitable<std::unique_ptr<CountedAttempt>> admit_after_verdicts(
    AttemptWindows& windows, std::string key, std::chrono::seconds patience = std::chrono::seconds(60));

inline constexpr std::int64_t kMaxFailedSecondFactorAttempts = 5;
inline constexpr std::int64_t kMaxFailedPasswordAttempts = 10;
inline constexpr std::chrono::seconds kFailedAttemptWindow = std::chrono::minutes(15);

// Password checks at login that wait for their turn or run, bounded per client address and in
// all, so that logins nobody waits for cannot queue without end in front of the right one.
inline constexpr std::size_t kPasswordChecksPerAddress = 4;
inline constexpr std::size_t kPasswordChecksPerCore = 32;

class PasswordCheckGate {
 public:
  explicit PasswordCheckGate(std::size_t total) : total_(total) {}
  enum class Entry { Admitted, AddressFull, AllFull };
  Entry enter(const std::string& address);
  void leave(const std::string& address);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::size_t in_use_ = 0;
  std::size_t total_;
};

// For a login name past its threshold of failures: one check at a time and one per second, for the
// addresses that have not logged in as it lately.
class NameLanes {
 public:
  // Admitted (nullopt), or the whole seconds after which a check may be admitted.
  std::optional<std::chrono::seconds> enter(const std::string& name_key);
  void leave(const std::string& name_key);

 private:
  struct Lane {
    bool busy = false;
    std::chrono::steady_clock::time_point next{};
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Lane> lanes_;
};

inline constexpr std::chrono::seconds kNameLaneInterval{1};
// An address that logged in as a name within this time is not held by the name's limit.
inline constexpr std::chrono::hours kKnownAddressTime = std::chrono::hours(24 * 30);

struct LoginGuards {
  // `password_checks_total`: the checks that may wait or run at once; 0 takes kPasswordChecksPerCore
  // per core.
  explicit LoginGuards(Clock clock = now_utc, std::size_t password_checks_total = 0);

  // user id -> the last TOTP step accepted; a code's window is 90 s.
  ExpiringCounters<Uuid> totp_steps{100000, std::chrono::minutes(3)};
  // user id -> attempts with a TOTP or recovery code, whichever pending token carried them.
  AttemptWindows second_factor;
  // password_pair_key(name, address) -> password attempts at login, whether or not an account
  // has that name.
  AttemptWindows password;
  // password_key(name) -> passwords checked at login from addresses the name is not known at,
  // counted at admission; never refuses by itself: past kMaxFailedPasswordAttempts the name's
  // checks go through its lane.
  AttemptWindows name_failures;
  // user id -> failed checks behind a full token: the current password (password change,
  // TOTP disable, recovery-code regeneration) and the code that confirms a TOTP enrolment.
  AttemptWindows account_checks;

  // name_key + ' ' + address key -> a successful login of the name from that address.
  ExpiringCounters<std::string> known_addresses{100000, kKnownAddressTime};
  NameLanes name_lanes;
  PasswordCheckGate password_checks;

  bool known_address(std::string_view normalized_name, std::string_view address);
  void remember_address(std::string_view normalized_name, std::string_view address);
  // Forgets every failed attempt of the account: its login name's from every address, its checks
  // behind a token and its second-factor codes.
  void forget_account(std::string_view username, const Uuid& user_id);
};

// The key of a login name in the name windows: a digest, so that a long name costs no more memory
// than a short one.
std::string password_key(std::string_view normalized_name);
// The key of a login name tried from a source address; every key of a name begins with its
// password_key.
std::string password_pair_key(std::string_view normalized_name, std::string_view source);

std::shared_ptr<LoginGuards> build_login_guards(Clock clock = now_utc, std::size_t password_checks_total = 0);

}  // namespace quorindale::api
