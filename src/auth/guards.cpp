#include "auth/guards.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/crypto.hpp"
#include "http/message.hpp"

namespace quorindale::api {

namespace {
// Enough for every account of a large installation and the names an attacker sprays beside them.
constexpr std::size_t kAttemptKeys = 100000;
constexpr std::chrono::milliseconds kFirstLoginDelay{250};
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
    map_.emplace(key, Entry{1, now});
    return {true, {}};
  }
  if (it->second.count >= limit_) {
    // A clock set back never stretches the refusal beyond one window.
    auto left = std::min<Timestamp::duration>(it->second.opened + window_ - now, window_);
    return {false, std::chrono::ceil<std::chrono::seconds>(left)};
  }
  ++it->second.count;
  return {true, {}};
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
  if (it != map_.end() && it->second.count > 0) --it->second.count;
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

LoginGuards::LoginGuards(Clock clock)
    : second_factor(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock),
      password(kAttemptKeys, kMaxFailedPasswordAttempts, kFailedAttemptWindow, clock),
      name_failures(kAttemptKeys, kNeverRefused, kFailedAttemptWindow, clock),
      account_checks(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock) {}

std::chrono::milliseconds LoginGuards::login_delay(std::string_view normalized_name) {
  const std::int64_t beyond = name_failures.count(password_key(normalized_name)) - kMaxFailedPasswordAttempts;
  if (beyond <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = kFirstLoginDelay;
  for (std::int64_t i = 1; i < beyond && delay < kMaxLoginDelay; ++i) delay *= 2;
  return std::min(delay, kMaxLoginDelay);
}

void LoginGuards::count_login_failure(std::string_view normalized_name) {
  name_failures.admit(password_key(normalized_name));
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

std::string_view source_address(std::string_view remote_address) { return http::endpoint_host(remote_address); }

std::shared_ptr<LoginGuards> build_login_guards(Clock clock) { return std::make_shared<LoginGuards>(std::move(clock)); }

}  // namespace quorindale::api
