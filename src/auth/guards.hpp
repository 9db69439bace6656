#pragma once
// What sign-in must remember between requests, in memory: the TOTP time step each user last logged
// in (or enrolled) with, so that an observed code cannot be replayed within its window, and the
// failed attempts at a password and at a second factor, so that neither can be guessed at speed.
//
// Failures are counted per account, never per token or per connection: a new pending token or a
// new connection starts no new count. Passwords at login are refused per pair of name and source
// address, so that nobody can lock an account out from an address of their own, and per address
// across every name it tries; the failures of a name from every address only slow its logins
// down. The state is one process's; a second instance behind the same address would need these
// counts in a store both share (a table or a cache with atomic increments and expiry), or an
// attacker could spread guesses over the instances.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // The attempt did what it was counted for (a registration made its server): it stays counted.
  void kept() { failed(); }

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
// Failed logins of one address across every name it tries: a spray of one password over many
// names, or of names nobody has, raises the address's own count instead of pushing others out.
inline constexpr std::int64_t kMaxFailedLoginsPerAddress = 100;
inline constexpr std::chrono::seconds kFailedAttemptWindow = std::chrono::minutes(15);

// Agent self-registrations (which need no credential) of one client address within a window: each
// makes a server, and so an agent key that counts as a principal of its own for the database
// pool, so one address must not make them by the hundred.
inline constexpr std::int64_t kRegistrationsPerAddress = 20;
inline constexpr std::chrono::seconds kRegistrationWindow = std::chrono::minutes(15);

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
  // The places held now.
  std::size_t in_use();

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
// The addresses remembered per account; a login from one more forgets the one used longest ago.
inline constexpr std::size_t kKnownAddressesPerAccount = 8;

// The tables of the login limits that client text can grow.
struct LoginTableSizes {
  // Addresses with failed logins in their window. A new address that finds it full of open windows
  // is not counted per address (its pair and its name still are): nothing open is ever dropped.
  std::size_t addresses = 100000;
  // Names no account has, and their pairs with an address, together. A new such key that finds
  // it full of open windows is refused: nothing open is ever dropped, and no account's login
  // goes through this table.
  std::size_t unknown_keys = 100000;
};

// The failed-login counts of sign-in, under one lock, on the given clock. Three counts hold each
// login: its address's across all names, its pair of name and address (refused at
// kMaxFailedPasswordAttempts), and its name's from the addresses the name is not known at (which
// never refuses by itself: past the threshold the name's checks go through its lane). A login is
// counted when it is admitted, before its verdict, so that parallel guesses cannot all pass the
// check before any of them is counted.
//
// Counts of existing accounts (their pairs, their name, their known addresses) are kept per
// account, so their number follows the accounts, not what clients send; an account's pairs are
// bounded by the checks its lane lets through in a window. No table ever drops a window that is
// still open: a flood of other names, addresses or accounts never lowers a count before its window
// closes.
class LoginLimits {
 public:
  LoginLimits(Clock clock, LoginTableSizes sizes = {});

  struct Keys {
    std::string name;     // password_key of the normalised name
    std::string address;  // the client's address key
    bool account = false; // whether an account (active or not) has the name
  };
  struct Admission {
    bool admitted = false;
    std::chrono::seconds retry_after{0};  // when refused: the whole seconds until a count allows it
    // What the admission counted, for the verdict to settle or give back.
    // The windows that counted it (0: none); a window opened since is not this login's.
    std::uint64_t address_window = 0, pair_window = 0, name_window = 0;
    std::int64_t name_count = 0;  // the name's count, this login included, when it was counted
  };

  // Refused already by the address's or the pair's count (whether or not an account has the
  // name): the whole seconds to wait. Counts nothing; asked before the name is looked up.
  std::optional<std::chrono::seconds> refusal(const std::string& name, const std::string& address);
  Admission admit(const Keys& keys);
  // A counted login was a wrong password, an unknown or a disabled name: it stays counted.
  void failed(const Keys& keys, const Admission& admitted);
  // The right password: the pair is cleared, the address's and the name's other logins stay.
  void passed(const Keys& keys, const Admission& admitted);
  // No verdict (a fault, a client that has gone): the login's counts are given back.
  void give_back(const Keys& keys, const Admission& admitted);

  bool known_address(const std::string& name, const std::string& address);
  // After a successful login of an account's name from the address.
  void remember_address(const std::string& name, const std::string& address);
  // The account's failed logins from every address; its known addresses stay.
  void forget_failures(const std::string& name);
  void forget_addresses(const std::string& name);

  // The counts of the open windows (0 without one), for tests and logs.
  std::int64_t pair_count(const std::string& name, const std::string& address);
  std::int64_t name_count(const std::string& name);
  std::int64_t address_count(const std::string& address);
  // Everything held: windows of every table and known addresses.
  std::size_t size();

  struct Window {
    std::int64_t count = 0;
    std::int64_t pending = 0;  // counted logins still without a verdict
    Timestamp opened;
    std::uint64_t id = 0;  // unique among every window this object opens
  };

 private:
  struct Known {
    std::string address;
    Timestamp last;
  };
  struct Account {
    std::optional<Window> name;
    std::unordered_map<std::string, Window> pairs;  // address -> window
    std::vector<Known> known;
  };
  // A table keyed by client text, never dropping an open window.
  struct Table {
    std::unordered_map<std::string, Window> map;
    Timestamp next_sweep{};  // no window can close before this
  };

  bool open(const Window& w, Timestamp now) const;
  // The window of `key` if open (a closed one is dropped).
  Window* find(std::unordered_map<std::string, Window>& map, const std::string& key, Timestamp now);
  // Room for `wanted` more windows in `table` of `capacity`, sweeping closed ones at most once per
  // closing time.
  bool room(Table& table, std::size_t capacity, std::size_t wanted, Timestamp now);
  Window fresh(Timestamp now) { return Window{0, 0, now, ++last_id_}; }
  void sweep_accounts(Timestamp now);
  // The window that holds the login's pair (nullptr: none open).
  Window* pair_window(const Keys& keys, Timestamp now);
  Window* name_window(const Keys& keys, Timestamp now);
  bool known_locked(const std::string& name, const std::string& address, Timestamp now);
  // Ends a counted login in every window that counted it: `keep` leaves it counted.
  void settle(const Keys& keys, const Admission& admitted, bool keep);

  std::mutex mutex_;
  Clock clock_;
  LoginTableSizes sizes_;
  std::uint64_t last_id_ = 0;
  Table addresses_;
  // Names no account has: password_key -> the name's window, password_pair_key -> the pair's.
  Table unknown_;
  std::unordered_map<std::string, Account> accounts_;  // password_key -> the account's state
  std::size_t account_pairs_ = 0;                       // pair windows held in accounts_
  std::size_t sweep_accounts_at_ = 1024;
};

// One login, counted from its admission to its verdict: failed() keeps it counted, passed() clears
// its pair, and a login that ends without a verdict (a fault, a client that has gone) is given back
// when the object goes.
class CountedLogin {
 public:
  CountedLogin(LoginLimits& limits, LoginLimits::Keys keys)
      : limits_(limits), keys_(std::move(keys)), admission_(limits_.admit(keys_)) {}
  CountedLogin(const CountedLogin&) = delete;
  CountedLogin& operator=(const CountedLogin&) = delete;
  ~CountedLogin() {
    if (admission_.admitted && !settled_) limits_.give_back(keys_, admission_);
  }
  bool admitted() const { return admission_.admitted; }
  std::chrono::seconds retry_after() const { return admission_.retry_after; }
  bool name_counted() const { return admission_.name_window != 0; }
  std::int64_t name_count() const { return admission_.name_count; }
  void failed() {
    if (admission_.admitted && !settled_) limits_.failed(keys_, admission_);
    settled_ = true;
  }
  void passed() {
    if (admission_.admitted && !settled_) limits_.passed(keys_, admission_);
    settled_ = true;
  }

 private:
  LoginLimits& limits_;
  LoginLimits::Keys keys_;
  LoginLimits::Admission admission_;
  bool settled_ = false;
};

struct LoginGuards {
  // `password_checks_total`: the checks that may wait or run at once; 0 takes kPasswordChecksPerCore
  // per core.
  explicit LoginGuards(Clock clock = now_utc, std::size_t password_checks_total = 0, LoginTableSizes sizes = {});

  // user id -> the last TOTP step accepted; a code's window is 90 s.
  ExpiringCounters<Uuid> totp_steps{100000, std::chrono::minutes(3)};
  // user id -> attempts with a TOTP or recovery code, whichever pending token carried them.
  AttemptWindows second_factor;
  // Passwords at login: per address, per name and address, per name; and the known addresses.
  LoginLimits logins;
  // user id -> failed checks behind a full token: the current password (password change,
  // TOTP disable, recovery-code regeneration) and the code that confirms a TOTP enrolment.
  AttemptWindows account_checks;
  // client address key -> the agent registrations it made (or is making) in its window.
  AttemptWindows registrations;

  NameLanes name_lanes;
  PasswordCheckGate password_checks;

  // How long a password check at login takes, from its place among the checks to its verdict
  // (queueing included); a login of an unknown or disabled name holds its place that long without
  // hashing, so that the bounds answer alike whether or not the account exists.
  std::chrono::microseconds typical_check() const;
  void record_check(std::chrono::microseconds took);

  // Forgets every failed attempt of the account: its login name's from every address, its checks
  // behind a token and its second-factor codes.
  void forget_account(std::string_view username, const Uuid& user_id);
  // Forgets the addresses the account logged in from (a password reset, a deactivation).
  void forget_known_addresses(std::string_view username);

 private:
  std::atomic<std::int64_t> check_micros_{0};
};

// The key of a login name in the name windows: a digest, so that a long name costs no more memory
// than a short one.
std::string password_key(std::string_view normalized_name);
// The key of a login name tried from a source address; every key of a name begins with its
// password_key.
std::string password_pair_key(std::string_view normalized_name, std::string_view source);

std::shared_ptr<LoginGuards> build_login_guards(Clock clock = now_utc, std::size_t password_checks_total = 0,
                                               LoginTableSizes sizes = {});

}  // namespace quorindale::api
