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
// Enough for every account of a large installation and the names an attacker sprays beside them.
constexpr std::size_t kAttemptKeys = 100000;
// The name windows count failures only; what refuses is the window of each address.
constexpr std::int64_t kNeverRefused = std::numeric_limits<std::int64_t>::max();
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

LoginGuards::LoginGuards(Clock clock, std::size_t password_checks_total)
    : second_factor(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock),
      password(kAttemptKeys, kMaxFailedPasswordAttempts, kFailedAttemptWindow, clock),
      name_failures(kAttemptKeys, kNeverRefused, kFailedAttemptWindow, clock),
      account_checks(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock),
      password_checks(password_checks_total > 0 ? password_checks_total
                                                : kPasswordChecksPerCore * std::max(1u, std::thread::hardware_concurrency())) {}

bool LoginGuards::known_address(std::string_view normalized_name, std::string_view address) {
  return known_addresses.live(password_pair_key(normalized_name, address));
}

void LoginGuards::remember_address(std::string_view normalized_name, std::string_view address) {
  // The value only has to grow for raise() to refresh the entry's time.
  known_addresses.raise(password_pair_key(normalized_name, address),
                        std::chrono::steady_clock::now().time_since_epoch().count());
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
  const std::string name = password_key(username);
  password.clear_prefix(name);
  name_failures.clear(name);
  const std::string id = user_id.to_string();
  account_checks.clear(id);
  second_factor.clear(id);
}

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

std::shared_ptr<LoginGuards> build_login_guards(Clock clock, std::size_t password_checks_total) {
  return std::make_shared<LoginGuards>(std::move(clock), password_checks_total);
}

}  // namespace quorindale::api
