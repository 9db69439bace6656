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
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fair_places.hpp"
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
// pool, so one address must not make them by the hundred. The default of the `[server]` setting.
inline constexpr std::int64_t kRegistrationsPerAddress = 20;
inline constexpr std::chrono::seconds kRegistrationWindow = std::chrono::minutes(15);

// Password checks at login that wait for their turn or run, bounded per client address and in
// all, so that logins nobody waits for cannot queue without end in front of the right one.
inline constexpr std::size_t kPasswordChecksPerAddress = 4;
inline constexpr std::size_t kPasswordChecksPerCore = 32;
// Password checks of one login name in progress (waiting for a hashing place or hashing), whatever
// the addresses they come from, known or not, and whether or not an account has the name: one
// account's logins take at most this many cores however many it sends.
inline constexpr std::size_t kPasswordChecksPerAccount = 2;

// A login from an address known for its name (see LoginLimits) takes a place of its own, beside
// the `total` that every other login shares, bounded by kPasswordChecksPerAddress per address
// alone, as every other is: an address becomes known for a name only by a right password, at most
// kKnownAddressesPerAccount for each account, so no flood can make such places, and no part is
// shared among the accounts for one account's logins to fill (two accounts logging in 32 at a
// time from their own addresses filled a shared part of 60, and held every other account's known
// logins out).
class PasswordCheckGate {
 public:
  explicit PasswordCheckGate(std::size_t total) : total_(total) {}
  enum class Entry { Admitted, AddressFull, AllFull };
  Entry enter(const std::string& address, bool usual = false);
  void leave(const std::string& address, bool usual = false);
  // The places held now.
  std::size_t in_use();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::size_t in_use_ = 0, usual_in_use_ = 0;
  std::size_t total_;
};

// For a login name past its threshold of failures: one check at a time and one per second, for the
// addresses that have not logged in as it lately. The lanes are a fixed number of slots, a name's
// chosen by a keyed hash: two names that share a slot share its pace (rare, and only while both are
// past their threshold), and no number of names can grow it.
class NameLanes {
 public:
  NameLanes();
  // Admitted (nullopt), or the whole seconds after which a check may be admitted.
  std::optional<std::chrono::seconds> enter(const std::string& name_key);
  void leave(const std::string& name_key);

 private:
  struct Lane {
    std::size_t holders = 0;  // checks in the slot now
    std::chrono::steady_clock::time_point next{};
  };
  std::size_t slot(const std::string& name_key) const;
  std::mutex mutex_;
  std::vector<Lane> lanes_;
  std::string seed_;
};

inline constexpr std::chrono::seconds kNameLaneInterval{1};
// An address that logged in as a name within this time is not held by the name's limit.
inline constexpr std::chrono::hours kKnownAddressTime = std::chrono::hours(24 * 30);
// The addresses remembered per account; a login from one more forgets the one used longest ago.
inline constexpr std::size_t kKnownAddressesPerAccount = 8;

// Counts of keys over a sliding window in memory of a fixed size: a count-min sketch for each
// minute of the window (kSketchRows rows of saturating counters; a key has one counter in each
// row, chosen by a keyed hash, and its count in a minute is the least of them), the oldest minute
// dropped as the window moves. Only additions: what is taken back (a login without a verdict)
// never reaches a sketch (see InFlightSketch).
//
// Invariant: a key's count never falls below the additions of the key in the last
// kFailedAttemptWindow before its window ends. Each counter holds at least the sum of the
// additions of every key that maps to it in its minute (an addition raises the key's least
// counters by one and leaves the others, already higher, alone; a saturated counter stays at its
// top), and kSketchSlices minutes are kept, so an addition is counted for between 15 and 16
// minutes. A count can exceed the truth (keys that share all their counters), never fall below.
inline constexpr std::size_t kSketchRows = 4;
inline constexpr std::size_t kSketchSlices = 16;
inline constexpr std::chrono::seconds kSketchSlice = std::chrono::minutes(1);
static_assert(kSketchSlice * (kSketchSlices - 1) >= kFailedAttemptWindow);

// The counters of a key: one column in each row, the same in every sketch of the same width.
using SketchCells = std::array<std::uint32_t, kSketchRows>;

// Where a key's count starts: only the minutes from `minute` on, and of that minute the exact
// `in_minute` additions that came after the start (a right password clears a pair this way).
struct SketchSince {
  std::int64_t minute = std::numeric_limits<std::int64_t>::min();
  std::int64_t in_minute = 0;
};

class WindowSketch {
 public:
  // `columns` per row, a power of two; counters of `bits` (4 or 8) bits.
  WindowSketch(std::size_t columns, unsigned bits);
  void add(const SketchCells& cells, std::int64_t minute);
  // The key's count in the minutes the window holds at `minute`, at most top().
  std::int64_t count(const SketchCells& cells, std::int64_t minute, const SketchSince& since = {}) const;
  // The first minute at which the key's count, with `besides` added, is below `limit` (the
  // minute at which the oldest minutes holding the excess are dropped).
  std::int64_t minute_below(const SketchCells& cells, std::int64_t limit, std::int64_t besides, std::int64_t minute,
                            const SketchSince& since = {}) const;
  std::int64_t top() const { return (1 << bits_) - 1; }
  std::size_t bytes() const { return counters_.size() + sizeof(*this); }

 private:
  std::int64_t least(std::size_t slice, const SketchCells& cells) const;
  // The live minutes from `since` on, with the key's count in each, in no order; their number.
  std::size_t live(const SketchCells& cells, std::int64_t minute, const SketchSince& since,
                   std::array<std::pair<std::int64_t, std::int64_t>, kSketchSlices>& out) const;
  unsigned get(std::size_t index) const;
  void set(std::size_t index, unsigned value);
  std::size_t index(std::size_t slice, std::size_t row, std::uint32_t cell) const;

  std::size_t columns_;
  unsigned bits_;
  std::vector<std::uint8_t> counters_;  // slices x rows x columns counters, packed
  std::array<std::int64_t, kSketchSlices> minutes_{};  // the minute each slice holds
};

// Logins admitted and still without a verdict, in fixed memory: a count-min sketch of 16-bit
// counters without a window, raised at admission and lowered at the verdict by exactly what it
// was raised. Invariant: a key's count is never below its own logins in flight (every lowering
// matches an earlier raising of the same counters; a saturated counter is never lowered). Their
// number is bounded by the password checks that may wait or run at once, so a width of a few
// thousand keeps over-counting rare.
class InFlightSketch {
 public:
  explicit InFlightSketch(std::size_t columns);
  void add(const SketchCells& cells);
  void remove(const SketchCells& cells);
  std::int64_t count(const SketchCells& cells) const;
  std::size_t bytes() const { return counters_.size() * sizeof(std::uint16_t) + sizeof(*this); }

 private:
  std::size_t columns_;
  std::vector<std::uint16_t> counters_;
};

// The widths of the login counts' sketches (columns per row, powers of two) and the key of the
// hash that places keys in them.
//
// Figures, for the rates a flood can reach: a counted login holds a place among the password
// checks for at least one check's time (about 50 ms of Argon2), and each check hashes, so the
// cores bound the rate: through the network a flood of fresh names and addresses was counted at
// 73 to 136 a second on 15 cores (bench/login_flood.sh). The widths are chosen for 10,000 a
// second, 600,000 a minute, 9.6 million in a window, far above that, with fresh names and
// addresses (bench/login_sketches.sh, in-process on a simulated clock):
//   - pairs, 4-bit counters, 2^20 columns (32 MiB) and names, 4-bit counters, 2^20 columns
//     (32 MiB): of 900 innocent pairs with 1 to 3 failures, one a second through 15 minutes of
//     10,000 failed logins a second, none was refused by its pair's count and none found its name
//     past its threshold (with 2^19 columns, 2 pairs were refused, and 2 names laned; with the
//     2^17 columns of names before, 620 of the 900 names were past their threshold);
//   - addresses, 8-bit counters, 2^17 columns (8 MiB): about 40 over-counted at 10,000 a second,
//     far below the limit of 100 (none refused in the same runs).
// In all 72 MiB, allocated and written at start: nothing a client sends can grow it.
struct LoginCountSizes {
  std::size_t pair_columns = std::size_t{1} << 20;
  std::size_t address_columns = std::size_t{1} << 17;
  std::size_t name_columns = std::size_t{1} << 20;
  std::size_t in_flight_columns = std::size_t{1} << 12;
  // Empty: random for each instance, so that nobody can choose keys that share a key's counters.
  std::string seed;
};

// The failed-login counts of sign-in, under one lock, on the given clock. Three counts hold each
// login: its address's across all names (refused at kMaxFailedLoginsPerAddress), its pair of name
// and address (refused at kMaxFailedPasswordAttempts), and its name's from the addresses the name
// is not known at (which never refuses by itself: past the threshold the name's checks go through
// its lane). Right passwords are not added to the name's count: an attacker would read from its
// lane which names have an owner logging in; they take the account's places among the checks
// like every other check (LoginGuards::checks_per_account), which bounds the account's rate. A login is counted in flight when it is admitted, so that parallel guesses cannot all
// pass the check before any of them is counted, and in the window once it failed.
//
// Nothing here depends on whether an account has the name: unknown, disabled and existing names
// are counted alike, in sketches of a fixed size that no sequence of requests can fill. Exact
// state is kept only for the accounts that logged in: their known addresses (at most
// kKnownAddressesPerAccount each, with the minute of each one's last success, from which its pair
// counts again: that is how a right password clears its pair) and the generation of their counts (a new one each time their
// failures are forgotten, which puts the name's later logins in other counters).
//
// Invariant (memory): memory_bytes() <= fixed_bytes(sizes) + accounts() * kBytesPerAccount, and
// accounts() grows only by a right password or a reset.
class LoginLimits {
 public:
  LoginLimits(Clock clock, LoginCountSizes sizes = {});

  struct Keys {
    std::string name;     // password_key of the normalised name
    std::string address;  // the client's address key
  };
  struct Admission {
    bool admitted = false;
    std::chrono::seconds retry_after{0};  // when refused: the whole seconds until a count allows it
    // What the admission counted, for the verdict to settle or give back.
    SketchCells address{}, pair{}, name{};
    std::uint64_t generation = 0;  // the name's generation its pair was counted under
    bool name_counted = false;     // false from a known address
    std::int64_t name_count = 0;  // the name's count, this login included, when it was counted
  };

  // Refused already by the address's or the pair's count: the whole seconds to wait. Counts
  // nothing; asked before the name is looked up.
  std::optional<std::chrono::seconds> refusal(const std::string& name, const std::string& address);
  Admission admit(const Keys& keys);
  // A counted login was a wrong password, an unknown or a disabled name: it stays counted.
  void failed(const Keys& keys, const Admission& admitted);
  // The right password: the address becomes known for the name, with no failures; the address's
  // and the name's other logins stay counted.
  void passed(const Keys& keys, const Admission& admitted);
  // No verdict (a fault, a client that has gone): the login's counts are given back.
  void give_back(const Keys& keys, const Admission& admitted);

  bool known_address(const std::string& name, const std::string& address);
  // After a successful login of an account's name from the address (passed() does it too).
  void remember_address(const std::string& name, const std::string& address);
  // The account's failed logins from every address; its known addresses stay.
  void forget_failures(const std::string& name);
  void forget_addresses(const std::string& name);

  // The counts (failed and in flight) in the window, for tests and logs.
  std::int64_t pair_count(const std::string& name, const std::string& address);
  std::int64_t name_count(const std::string& name);
  std::int64_t address_count(const std::string& address);

  // The bytes held: the sketches and the accounts' exact state.
  std::size_t memory_bytes();
  std::size_t accounts();
  static std::size_t fixed_bytes(const LoginCountSizes& sizes);
  // An account's state at most: its entry, its name's key and its known addresses.
  static constexpr std::size_t kBytesPerAccount = 256 + kKnownAddressesPerAccount * 128;

 private:
  struct Known {
    std::string address;
    Timestamp last;
    // The pair counts from its last success (or reset) on: the failures after it in its minute,
    // then those of the minutes after.
    SketchSince cleared;
  };
  struct Account {
    std::uint64_t generation = 0;
    std::vector<Known> known;
  };
  enum class Kind : std::uint8_t { Address = 1, Pair = 2, Name = 3 };

  SketchCells cells(Kind kind, std::uint64_t generation, std::string_view name, std::string_view address) const;
  std::uint64_t generation(const std::string& name) const;
  std::int64_t minute(Timestamp now);
  Known* known_locked(const std::string& name, const std::string& address, Timestamp now);
  void remember_locked(const std::string& name, const std::string& address, Timestamp now);
  // The whole seconds until `minute` comes (at least 1, at most one window).
  std::chrono::seconds until(std::int64_t minute, Timestamp now) const;
  // The refusal of the address or the pair, if any; the cells are those of the login.
  std::optional<std::chrono::seconds> refused(const SketchCells& address, const SketchCells& pair, Known* known,
                                              Timestamp now);
  void end_in_flight(const Admission& admitted);

  std::mutex mutex_;
  Clock clock_;
  std::string seed_;
  std::int64_t latest_minute_ = std::numeric_limits<std::int64_t>::min();
  WindowSketch addresses_, pairs_, names_;
  InFlightSketch in_flight_;
  std::unordered_map<std::string, Account> accounts_;  // password_key -> the account's state
  std::size_t sweep_accounts_at_ = 1024;
};

// One login, counted from its admission to its verdict: failed() keeps it counted, passed() makes
// its address known for the name, and a login that ends without a verdict (a fault, a client that
// has gone) is given back when the object goes.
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
  bool name_counted() const { return admission_.name_counted; }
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
  // `registrations_per_address`: the agent self-registrations one address may make in
  // kRegistrationWindow (the `[server]` setting).
  explicit LoginGuards(Clock clock = now_utc, std::size_t password_checks_total = 0, LoginCountSizes sizes = {},
                       std::int64_t registrations_per_address = kRegistrationsPerAddress);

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
  // The checks of each login name in progress, kPasswordChecksPerAccount at most (the scheduler's
  // cap of a principal: the name's key): a login waits in its name's queue for one of them before
  // it waits for a hashing place (core/password), until its request's deadline.
  FairPlaces checks_per_account;

  // The PHC string that a login of a name without an account (or of a disabled one) is checked
  // against, made once with the parameters of every new password: such a login waits for its
  // places and hashes as a wrong password of a real name does, under any load, so that neither its
  // answer nor its time tells which names have accounts. Blocks for one hash on its first call.
  const std::string& absent_account_hash();
  bool absent_account_hash_made() const { return absent_made_.load(std::memory_order_acquire); }

  // Forgets every failed attempt of the account: its login name's from every address, its checks
  // behind a token and its second-factor codes.
  void forget_account(std::string_view username, const Uuid& user_id);
  // Forgets the addresses the account logged in from (a password reset, a deactivation).
  void forget_known_addresses(std::string_view username);

 private:
  std::once_flag absent_once_;
  std::string absent_hash_;
  std::atomic<bool> absent_made_{false};
};

// The key of a login name in the name windows: a digest, so that a long name costs no more memory
// than a short one.
std::string password_key(std::string_view normalized_name);
// The key of a login name tried from a source address; every key of a name begins with its
// password_key.
std::string password_pair_key(std::string_view normalized_name, std::string_view source);

std::shared_ptr<LoginGuards> build_login_guards(Clock clock = now_utc, std::size_t password_checks_total = 0,
                                               LoginCountSizes sizes = {},
                                               std::int64_t registrations_per_address = kRegistrationsPerAddress);

}  // namespace quorindale::api
