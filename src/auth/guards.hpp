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
#include <string>
#include <string_view>
#include <unordered_map>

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
  };
  Admission admit(const std::string& key);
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
  std::chrono::seconds retry_after() const { return admission_.retry_after; }
  void failed() { settled_ = true; }
  void passed() {
    settled_ = true;
    windows_.clear(key_);
  }

 private:
  AttemptWindows& windows_;
  std::string key_;
  AttemptWindows::Admission admission_;
  bool settled_ = false;
};

inline constexpr std::int64_t kMaxFailedSecondFactorAttempts = 5;
inline constexpr std::int64_t kMaxFailedPasswordAttempts = 10;
inline constexpr std::chrono::seconds kFailedAttemptWindow = std::chrono::minutes(15);
// The longest pause before a password check for a name that fails from many addresses.
inline constexpr std::chrono::milliseconds kMaxLoginDelay = std::chrono::seconds(3);

struct LoginGuards {
  explicit LoginGuards(Clock clock = now_utc);

  // user id -> the last TOTP step accepted; a code's window is 90 s.
  ExpiringCounters<Uuid> totp_steps{100000, std::chrono::minutes(3)};
  // user id -> attempts with a TOTP or recovery code, whichever pending token carried them.
  AttemptWindows second_factor;
  // password_pair_key(name, address) -> password attempts at login, whether or not an account
  // has that name.
  AttemptWindows password;
  // password_key(name) -> failed passwords at login from every address; never refuses.
  AttemptWindows name_failures;
  // user id -> failed checks behind a full token: the current password (password change,
  // TOTP disable, recovery-code regeneration) and the code that confirms a TOTP enrolment.
  AttemptWindows account_checks;

  // The pause before the password check of a login for this name: none while the name's failures
  // from all addresses stay within the per-address limit, then 250 ms doubling with each further
  // failure up to kMaxLoginDelay.
  std::chrono::milliseconds login_delay(std::string_view normalized_name);
  void count_login_failure(std::string_view normalized_name);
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
// The address of a request's peer ("ip:port" or "[ip6]:port") without its port.
std::string_view source_address(std::string_view remote_address);

std::shared_ptr<LoginGuards> build_login_guards(Clock clock = now_utc);

}  // namespace quorindale::api
