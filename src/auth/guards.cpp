#include "auth/guards.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"

namespace quorindale::api {

namespace {
// Enough for every account of a large installation (these windows are keyed by user id).
constexpr std::size_t kAttemptKeys = 100000;
std::string password_pair_key_of(const std::string& name_key, const std::string& address);
}  // namespace

AttemptWindows::AttemptWindows(std::size_t capacity, std::int64_t limit, std::chrono::seconds window, Clock clock)
    : capacity_(capacity), limit_(limit), window_(window), clock_(std::move(clock)) {}

bool AttemptWindows::open(const Entry& e, Timestamp now) const { return now - e.opened < window_; }

// At capacity: drop closed windows; if that is not enough, drop the oldest windows that are not
// refusing, down to seven eighths of the capacity, so a refused account is the last to be
// forgotten and the scan is not repeated on every new key.
void AttemptWindows::make_room(Timestamp now) {
  std::erase_if(map_, [&](const auto& kv) { return !open(kv.second, now); });
  if (map_.size() < capacity_) return;
  std::vector<std::unordered_map<std::string, Entry>::iterator> order;
  order.reserve(map_.size());
  for (auto it = map_.begin(); it != map_.end(); ++it) order.push_back(it);
  const std::size_t drop = map_.size() - capacity_ * 7 / 8;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1), order.end(),
                   [&](const auto& a, const auto& b) {
                     bool a_refusing = a->second.count >= limit_, b_refusing = b->second.count >= limit_;
                     if (a_refusing != b_refusing) return !a_refusing;
                     return a->second.opened < b->second.opened;
                   });
  for (std::size_t i = 0; i < drop; ++i) map_.erase(order[i]);
}

AttemptWindows::Admission AttemptWindows::admit(const std::string& key) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  auto it = map_.find(key);
  if (it != map_.end() && !open(it->second, now)) {
    map_.erase(it);
    it = map_.end();
  }
  if (it == map_.end()) {
    if (map_.size() >= capacity_) make_room(now);
    map_.emplace(key, Entry{1, 1, now});
    return {true, {}, false, 1};
  }
  if (it->second.count >= limit_) {
    // A clock set back never stretches the refusal beyond one window.
    auto left = std::min<Timestamp::duration>(it->second.opened + window_ - now, window_);
    const bool awaiting = it->second.count - it->second.pending < limit_;
    return {false, std::chrono::ceil<std::chrono::seconds>(left), awaiting, it->second.count};
  }
  ++it->second.count;
  ++it->second.pending;
  return {true, {}, false, it->second.count};
}

void AttemptWindows::settle(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it != map_.end() && it->second.pending > 0) --it->second.pending;
}

bool AttemptWindows::refusing(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  return it != map_.end() && open(it->second, clock_()) && it->second.count >= limit_;
}

std::int64_t AttemptWindows::count(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  return it != map_.end() && open(it->second, clock_()) ? it->second.count : 0;
}

void AttemptWindows::give_back(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  if (it->second.count > 0) --it->second.count;
  if (it->second.pending > 0) --it->second.pending;
}

void AttemptWindows::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  map_.erase(key);
}

void AttemptWindows::clear_prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::erase_if(map_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

std::size_t AttemptWindows::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

LoginLimits::LoginLimits(Clock clock, LoginTableSizes sizes) : clock_(std::move(clock)), sizes_(sizes) {}

bool LoginLimits::open(const Window& w, Timestamp now) const { return now - w.opened < kFailedAttemptWindow; }

LoginLimits::Window* LoginLimits::find(std::unordered_map<std::string, Window>& map, const std::string& key,
                                       Timestamp now) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  if (open(it->second, now)) return &it->second;
  map.erase(it);
  return nullptr;
}

// Only closed windows are swept. Invariant: no window of the table opened before
// next_sweep - kFailedAttemptWindow, so none can close before next_sweep and a sweep earlier would
// free nothing: a full table costs one scan per closing time, not one per request.
bool LoginLimits::room(Table& table, std::size_t capacity, std::size_t wanted, Timestamp now) {
  if (table.map.size() + wanted <= capacity) return true;
  if (now < table.next_sweep) return false;
  std::optional<Timestamp> oldest;
  std::erase_if(table.map, [&](const auto& kv) {
    if (!open(kv.second, now)) return true;
    if (!oldest || kv.second.opened < *oldest) oldest = kv.second.opened;
    return false;
  });
  table.next_sweep = oldest ? *oldest + kFailedAttemptWindow : now;
  return table.map.size() + wanted <= capacity;
}

// An account's pairs are dropped only once their windows have closed; sweeping when their number
// has doubled keeps the cost per login constant.
void LoginLimits::sweep_accounts(Timestamp now) {
  if (account_pairs_ < sweep_accounts_at_) return;
  account_pairs_ = 0;
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    auto& a = it->second;
    std::erase_if(a.pairs, [&](const auto& kv) { return !open(kv.second, now); });
    if (a.name && !open(*a.name, now)) a.name.reset();
    std::erase_if(a.known, [&](const Known& k) { return now - k.last >= kKnownAddressTime; });
    account_pairs_ += a.pairs.size();
    it = a.pairs.empty() && !a.name && a.known.empty() ? accounts_.erase(it) : std::next(it);
  }
  sweep_accounts_at_ = std::max<std::size_t>(1024, account_pairs_ * 2);
}

LoginLimits::Window* LoginLimits::pair_window(const Keys& keys, Timestamp now) {
  if (!keys.account) return find(unknown_.map, password_pair_key_of(keys.name, keys.address), now);
  auto it = accounts_.find(keys.name);
  return it == accounts_.end() ? nullptr : find(it->second.pairs, keys.address, now);
}

LoginLimits::Window* LoginLimits::name_window(const Keys& keys, Timestamp now) {
  if (!keys.account) return find(unknown_.map, keys.name, now);
  auto it = accounts_.find(keys.name);
  if (it == accounts_.end() || !it->second.name) return nullptr;
  if (!open(*it->second.name, now)) it->second.name.reset();
  return it->second.name ? &*it->second.name : nullptr;
}

namespace {
// The pair key from a name's key (password_pair_key does the digest itself).
std::string password_pair_key_of(const std::string& name_key, const std::string& address) {
  return name_key + ' ' + address;
}

std::chrono::seconds until_closed(const LoginLimits::Window& w, Timestamp now) {
  // A clock set back never stretches the refusal beyond one window.
  auto left = std::min<Timestamp::duration>(w.opened + kFailedAttemptWindow - now, kFailedAttemptWindow);
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
}
}  // namespace

std::optional<std::chrono::seconds> LoginLimits::refusal(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  if (auto* a = find(addresses_.map, address, now); a && a->count >= kMaxFailedLoginsPerAddress) {
    return until_closed(*a, now);
  }
  for (bool account : {true, false}) {
    if (auto* p = pair_window(Keys{name, address, account}, now); p && p->count >= kMaxFailedPasswordAttempts) {
      return until_closed(*p, now);
    }
  }
  return std::nullopt;
}

LoginLimits::Admission LoginLimits::admit(const Keys& keys) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  Window* address = find(addresses_.map, keys.address, now);
  if (address && address->count >= kMaxFailedLoginsPerAddress) return {false, until_closed(*address, now)};
  Window* pair = pair_window(keys, now);
  if (pair && pair->count >= kMaxFailedPasswordAttempts) return {false, until_closed(*pair, now)};
  const bool known = keys.account && known_locked(keys.name, keys.address, now);
  Window* name = known ? nullptr : name_window(keys, now);
  if (!keys.account) {
    // Names no account has: a key that finds no room is refused, never counted by dropping another.
    const std::size_t wanted = (pair ? 0 : 1) + (name || known ? 0 : 1);
    if (wanted > 0 && !room(unknown_, sizes_.unknown_keys, wanted, now)) {
      return {false, std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(unknown_.next_sweep - now))};
    }
  }
  // Counted from here on: nothing below refuses. Pointers into the maps stay valid across inserts.
  Admission admitted{true};
  const auto count = [](Window& w) {
    ++w.count;
    ++w.pending;
    return w.id;
  };
  if (!address && room(addresses_, sizes_.addresses, 1, now)) {
    address = &addresses_.map.insert_or_assign(keys.address, fresh(now)).first->second;
  }
  if (address) admitted.address_window = count(*address);
  if (!pair && keys.account) {
    pair = &accounts_[keys.name].pairs.insert_or_assign(keys.address, fresh(now)).first->second;
    ++account_pairs_;
  } else if (!pair) {
    pair = &unknown_.map.insert_or_assign(password_pair_key_of(keys.name, keys.address), fresh(now)).first->second;
  }
  admitted.pair_window = count(*pair);
  if (!known) {
    if (!name && keys.account) {
      name = &accounts_[keys.name].name.emplace(fresh(now));
    } else if (!name) {
      name = &unknown_.map.insert_or_assign(keys.name, fresh(now)).first->second;
    }
    admitted.name_window = count(*name);
    admitted.name_count = name->count;
  }
  if (keys.account) sweep_accounts(now);
  return admitted;
}

void LoginLimits::settle(const Keys& keys, const Admission& admitted, bool keep) {
  const Timestamp now = clock_();
  // Only the window that counted this login ends it: one closed or cleared meanwhile, and any
  // opened since, are left alone.
  const auto end = [&](Window* w, std::uint64_t id) {
    if (!w || id == 0 || w->id != id) return;
    if (w->pending > 0) --w->pending;
    if (!keep && w->count > 0) --w->count;
  };
  end(find(addresses_.map, keys.address, now), admitted.address_window);
  end(pair_window(keys, now), admitted.pair_window);
  end(name_window(keys, now), admitted.name_window);
}

void LoginLimits::failed(const Keys& keys, const Admission& admitted) {
  std::lock_guard lock(mutex_);
  settle(keys, admitted, true);
}

void LoginLimits::passed(const Keys& keys, const Admission& admitted) {
  std::lock_guard lock(mutex_);
  // One right password must not reopen the address or the name to a flood: only its own count goes.
  settle(keys, admitted, false);
  if (!keys.account) return;
  if (auto it = accounts_.find(keys.name); it != accounts_.end() && it->second.pairs.erase(keys.address) > 0) {
    if (account_pairs_ > 0) --account_pairs_;
  }
}

void LoginLimits::give_back(const Keys& keys, const Admission& admitted) {
  std::lock_guard lock(mutex_);
  settle(keys, admitted, false);
}

bool LoginLimits::known_locked(const std::string& name, const std::string& address, Timestamp now) {
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return false;
  return std::any_of(it->second.known.begin(), it->second.known.end(),
                     [&](const Known& k) { return k.address == address && now - k.last < kKnownAddressTime; });
}

bool LoginLimits::known_address(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  return known_locked(name, address, clock_());
}

// Invariant: an account holds at most kKnownAddressesPerAccount addresses, and only its own
// successful logins add or refresh one, so nobody else's logins can push its addresses out.
void LoginLimits::remember_address(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  auto& known = accounts_[name].known;
  auto it = std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.address == address; });
  if (it == known.end()) {
    if (known.size() < kKnownAddressesPerAccount) {
      it = known.insert(known.end(), Known{address, now});
    } else {
      it = std::min_element(known.begin(), known.end(), [](const Known& a, const Known& b) { return a.last < b.last; });
      it->address = address;
    }
  }
  it->last = now;
}

void LoginLimits::forget_failures(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto it = accounts_.find(name); it != accounts_.end()) {
    account_pairs_ -= std::min(account_pairs_, it->second.pairs.size());
    it->second.pairs.clear();
    it->second.name.reset();
  }
  // The name may have had no account when these were counted.
  const std::string prefix = password_pair_key_of(name, {});
  std::erase_if(unknown_.map, [&](const auto& kv) { return kv.first == name || kv.first.starts_with(prefix); });
}

void LoginLimits::forget_addresses(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto it = accounts_.find(name); it != accounts_.end()) it->second.known.clear();
}

std::int64_t LoginLimits::pair_count(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  std::int64_t n = 0;
  for (bool account : {true, false}) {
    if (auto* w = pair_window(Keys{name, address, account}, now)) n += w->count;
  }
  return n;
}

std::int64_t LoginLimits::name_count(const std::string& name) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  std::int64_t n = 0;
  for (bool account : {true, false}) {
    if (auto* w = name_window(Keys{name, {}, account}, now)) n += w->count;
  }
  return n;
}

std::int64_t LoginLimits::address_count(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto* w = find(addresses_.map, address, clock_());
  return w ? w->count : 0;
}

std::size_t LoginLimits::size() {
  std::lock_guard lock(mutex_);
  std::size_t n = addresses_.map.size() + unknown_.map.size();
  for (const auto& [name, a] : accounts_) n += a.pairs.size() + (a.name ? 1 : 0) + a.known.size();
  return n;
}

LoginGuards::LoginGuards(Clock clock, std::size_t password_checks_total, LoginTableSizes sizes)
    : second_factor(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock),
      logins(clock, sizes),
      account_checks(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock),
      registrations(kAttemptKeys, kRegistrationsPerAddress, kRegistrationWindow, clock),
      password_checks(password_checks_total > 0 ? password_checks_total
                                                : kPasswordChecksPerCore * std::max(1u, std::thread::hardware_concurrency())) {}

std::chrono::microseconds LoginGuards::typical_check() const {
  const auto micros = check_micros_.load(std::memory_order_relaxed);
  // Before the first real check: about what one Argon2 verification of ours takes on a core.
  return std::chrono::microseconds(micros > 0 ? micros : 50000);
}

void LoginGuards::record_check(std::chrono::microseconds took) {
  // A moving average over about the last eight checks.
  const auto sample = std::max<std::int64_t>(1, took.count());
  auto old = check_micros_.load(std::memory_order_relaxed);
  while (!check_micros_.compare_exchange_weak(old, old > 0 ? old + (sample - old) / 8 : sample,
                                              std::memory_order_relaxed)) {
  }
}

PasswordCheckGate::Entry PasswordCheckGate::enter(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto& mine = per_address_[address];
  if (mine >= kPasswordChecksPerAddress) return Entry::AddressFull;
  if (in_use_ >= total_) {
    if (mine == 0) per_address_.erase(address);
    return Entry::AllFull;
  }
  ++mine;
  ++in_use_;
  return Entry::Admitted;
}

void PasswordCheckGate::leave(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(address);
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
  if (in_use_ > 0) --in_use_;
}

std::size_t PasswordCheckGate::in_use() {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::optional<std::chrono::seconds> NameLanes::enter(const std::string& name_key) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (lanes_.size() >= kAttemptKeys) {
    std::erase_if(lanes_, [&](const auto& kv) { return !kv.second.busy && kv.second.next <= now; });
  }
  auto& lane = lanes_[name_key];
  if (lane.busy || now < lane.next) {
    const auto wait = lane.busy ? std::chrono::steady_clock::duration(kNameLaneInterval) : lane.next - now;
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
  }
  lane.busy = true;
  lane.next = now + kNameLaneInterval;
  return std::nullopt;
}

void NameLanes::leave(const std::string& name_key) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(name_key);
  if (it != lanes_.end()) it->second.busy = false;
}

void LoginGuards::forget_account(std::string_view username, const Uuid& user_id) {
  logins.forget_failures(password_key(username));
  const std::string id = user_id.to_string();
  account_checks.clear(id);
  second_factor.clear(id);
}

void LoginGuards::forget_known_addresses(std::string_view username) { logins.forget_addresses(password_key(username)); }

std::string password_key(std::string_view normalized_name) {
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(normalized_name)));
}

std::string password_pair_key(std::string_view normalized_name, std::string_view source) {
  return password_key(normalized_name) + ' ' + std::string(source);
}


boost::asio::awaitable<std::unique_ptr<CountedAttempt>> admit_after_verdicts(AttemptWindows& windows, std::string key,
                                                                             std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto attempt = std::make_unique<CountedAttempt>(windows, key);
    if (attempt->admitted() || !attempt->awaiting_verdicts() || std::chrono::steady_clock::now() >= until) {
      co_return attempt;
    }
    attempt.reset();
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

std::shared_ptr<LoginGuards> build_login_guards(Clock clock, std::size_t password_checks_total,
                                               LoginTableSizes sizes) {
  return std::make_shared<LoginGuards>(std::move(clock), password_checks_total, sizes);
}

}  // namespace quorindale::api
