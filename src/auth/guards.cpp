/*
 * Keeps the in-memory counts that bound sign-in and registration attempts and the password checks
 * running at one time. AttemptWindows holds exact counts per key in fixed windows, while
 * LoginLimits keeps failures per address, name-and-address pair and name in hashed sketches whose
 * size does not grow with traffic. A login is first admitted and counted as in flight, then ended
 * by one of failed, passed or give_back, which turns that provisional count into a failure, a
 * clearing of the pair or nothing. PasswordCheckGate and NameLanes bound concurrency and pace
 * through matching enter and leave calls. Each of these classes guards its state with its own
 * mutex.
 */
#include "auth/guards.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"
#include "core/password.hpp"

namespace quorindale::api {

namespace {
// Enough for every account of a large installation (these windows are keyed by user id).
constexpr std::size_t kAttemptKeys = 100000;
}  // namespace

AttemptWindows::AttemptWindows(std::size_t capacity, std::int64_t limit, std::chrono::seconds window, Clock clock)
    : capacity_(capacity), limit_(limit), window_(window), clock_(std::move(clock)) {}

// The window is fixed, not sliding: it runs from the first attempt and later ones do not extend
// it. If the clock is set back the difference is negative, so the window counts as open.
bool AttemptWindows::open(const Entry& e, Timestamp now) const { return now - e.opened < window_; }

// At capacity: drop closed windows; if that is not enough, drop the oldest windows that are not
// refusing, down to seven eighths of the capacity, so a refused account is the last to be
// forgotten and the scan is not repeated on every new key.
void AttemptWindows::make_room(Timestamp now) {
  // Closed windows go first because they carry no information: admit would replace them anyway.
  std::erase_if(map_, [&](const auto& kv) { return !open(kv.second, now); });
  if (map_.size() < capacity_) return;
  std::vector<std::unordered_map<std::string, Entry>::iterator> order;
  order.reserve(map_.size());
  for (auto it = map_.begin(); it != map_.end(); ++it) order.push_back(it);
  // Dropping an eighth at once spreads the cost of the scan. With a capacity of 100000 and a full
  // map, 12500 entries go and 87500 stay, so the next scan comes 12500 new keys later at the
  // earliest.
  const std::size_t drop = map_.size() - capacity_ * 7 / 8;
  // A full sort is not needed: nth_element only has to bring the `drop` entries that order first
  // to the front, in any order among themselves.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1), order.end(),
                   [&](const auto& a, const auto& b) {
                     bool a_refusing = a->second.count >= limit_, b_refusing = b->second.count >= limit_;
                     // Windows that are not refusing order first and so are dropped first; age
                     // decides only between two of the same sort.
                     if (a_refusing != b_refusing) return !a_refusing;
                     return a->second.opened < b->second.opened;
                   });
  // Erasing from an unordered_map invalidates only the erased iterator, so the others collected in
  // `order` stay usable.
  for (std::size_t i = 0; i < drop; ++i) map_.erase(order[i]);
}

// Counts the attempt before its outcome is known, so parallel attempts cannot all slip in under
// the limit. An admitted attempt stays pending until settle keeps it as counted or give_back takes
// it out again. A refused attempt changes neither count.
AttemptWindows::Admission AttemptWindows::admit(const std::string& key) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  auto it = map_.find(key);
  // A closed window is removed here so that the key takes the path of a new one and starts again
  // at 1.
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
    // True when the settled attempts alone are below the limit, so the refusal may yet lift. With
    // a limit of 5, a count of 5 and 2 pending, 3 are settled and 3 < 5: if a pending one is given
    // back, there is room again.
    const bool awaiting = it->second.count - it->second.pending < limit_;
    return {false, std::chrono::ceil<std::chrono::seconds>(left), awaiting, it->second.count};
  }
  ++it->second.count;
  ++it->second.pending;
  return {true, {}, false, it->second.count};
}

// The verdict is in and the attempt stays counted: only `pending` falls.
void AttemptWindows::settle(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it != map_.end() && it->second.pending > 0) --it->second.pending;
}

// Asks without counting; a key with no window, or a closed one, is not refused.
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

// Undoes an admission altogether, as if the attempt had not been made. A key whose window is gone
// is left alone, and neither number falls below zero.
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

// Walks the whole map under the lock, so its cost grows with the number of keys held, not with the
// number of matches.
void AttemptWindows::clear_prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::erase_if(map_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

std::size_t AttemptWindows::size() {
  std::lock_guard lock(mutex_);
  return map_.size();
}

namespace {
// Marks a slice that no minute has used yet. It must be tested for before any subtraction, since
// taking the lowest 64-bit value from a positive minute would overflow.
constexpr std::int64_t kNoMinute = std::numeric_limits<std::int64_t>::min();

std::string random_seed() {
  std::string seed(32, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(seed.data());
  if (!crypto::fill_random(std::span<std::uint8_t>(bytes, seed.size()))) {
    // Without the system's random bytes the counts still work; only their placement is guessable.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    seed.assign(reinterpret_cast<const char*>(&t), sizeof t);
  }
  return seed;
}

// The keyed digest of `message`, cut into a column of each row of a sketch `columns` wide.
SketchCells cells_of(const std::string& seed, std::string_view message) {
  // Keying the digest with the seed makes the columns a key falls into unpredictable without the
  // seed, so colliding names or addresses cannot be worked out beforehand.
  const auto digest = crypto::hmac_sha256(crypto::as_bytes(seed), crypto::as_bytes(message));
  SketchCells cells{};
  for (std::size_t r = 0; r < kSketchRows; ++r) {
    std::uint32_t word = 0;
    // Each row takes its own four digest bytes, highest first: 01 02 03 04 become 0x01020304. The
    // word is kept whole and masked to a width later, so the same cells serve sketches of
    // different widths. The 32-byte digest has enough for eight rows.
    for (std::size_t b = 0; b < 4; ++b) word = word << 8 | digest[r * 4 + b];
    cells[r] = word;
  }
  return cells;
}
}  // namespace

// The width is rounded up to a power of two, 1000 to 1024 for instance, because index() picks a
// column with a mask. A counter width other than 4 becomes 8.
WindowSketch::WindowSketch(std::size_t columns, unsigned bits)
    : columns_(std::max<std::size_t>(1, std::bit_ceil(columns))), bits_(bits == 4 ? 4 : 8) {
  // Written at start (the vector zeroes it), so that the memory is the process's from the first
  // request on rather than growing as counters are touched.
  counters_.assign(kSketchSlices * kSketchRows * columns_ * bits_ / 8 + 1, 0);
  minutes_.fill(kNoMinute);
}

std::size_t WindowSketch::index(std::size_t slice, std::size_t row, std::uint32_t cell) const {
  // Counters lie slice by slice and row by row within a slice, which lets add() zero a slice as
  // one contiguous run. With 1024 columns the cell 0x01020304 falls into column 772, its low ten
  // bits.
  return (slice * kSketchRows + row) * columns_ + (cell & (columns_ - 1));
}

unsigned WindowSketch::get(std::size_t i) const {
  if (bits_ == 8) return counters_[i];
  // Two 4-bit counters share a byte, the even index in the low half. Index 5 is the high half of
  // byte 2.
  return (counters_[i / 2] >> (i % 2 * 4)) & 0xF;
}

void WindowSketch::set(std::size_t i, unsigned value) {
  if (bits_ == 8) {
    counters_[i] = static_cast<std::uint8_t>(value);
    return;
  }
  auto& byte = counters_[i / 2];
  const unsigned shift = i % 2 * 4;
  // Clears this counter's half of the byte before writing it; the neighbour in the other half
  // keeps its value.
  byte = static_cast<std::uint8_t>((byte & ~(0xFu << shift)) | (value & 0xF) << shift);
}

// Other keys sharing a column can only raise a counter, so the smallest across the rows is the
// nearest to the key's true count. It may be too high through collisions.
std::int64_t WindowSketch::least(std::size_t slice, const SketchCells& cells) const {
  unsigned least = static_cast<unsigned>(top());
  for (std::size_t r = 0; r < kSketchRows; ++r) least = std::min(least, get(index(slice, r, cells[r])));
  return least;
}

void WindowSketch::add(const SketchCells& cells, std::int64_t minute) {
  // The slices form a ring indexed by minute, so a minute takes over the slice of the one
  // kSketchSlices earlier.
  const std::size_t slice = static_cast<std::size_t>(minute % static_cast<std::int64_t>(kSketchSlices));
  if (minutes_[slice] != minute) {
    // The minute that held this slice is out of the window: its counters start again.
    const std::size_t per_slice = kSketchRows * columns_ * bits_ / 8;
    std::fill_n(counters_.begin() + static_cast<std::ptrdiff_t>(slice * per_slice), per_slice, 0);
    minutes_[slice] = minute;
  }
  // Conservative update: only the key's least counters rise; the others already count more.
  const std::int64_t low = least(slice, cells);
  // A full counter stays at its top instead of wrapping round to zero, which would wipe out the
  // count. Below the top, rows reading 3, 5, 3 become 4, 5, 4.
  if (low >= top()) return;
  for (std::size_t r = 0; r < kSketchRows; ++r) {
    const std::size_t i = index(slice, r, cells[r]);
    if (get(i) == low) set(i, static_cast<unsigned>(low + 1));
  }
}

// Fills `out` with a (minute, count) pair for each slice still in the window and returns how many
// there are. The pairs come in ring order, not in order of time.
std::size_t WindowSketch::live(const SketchCells& cells, std::int64_t minute, const SketchSince& since,
                               std::array<std::pair<std::int64_t, std::int64_t>, kSketchSlices>& out) const {
  std::size_t n = 0;
  for (std::size_t s = 0; s < kSketchSlices; ++s) {
    const std::int64_t m = minutes_[s];
    // A stale slice keeps its old counters until add() reuses it, so its age has to be checked on
    // every read. Minutes before `since` were cleared for this key and are passed over.
    if (m == kNoMinute || m > minute || minute - m >= std::int64_t{kSketchSlices} || m < since.minute) continue;
    // In the minute of the clearing itself the counters mix failures from before and after it, and
    // cannot be split. The count kept beside the known address stands in for them.
    out[n++] = {m, m == since.minute ? since.in_minute : least(s, cells)};
  }
  return n;
}

std::int64_t WindowSketch::count(const SketchCells& cells, std::int64_t minute, const SketchSince& since) const {
  std::array<std::pair<std::int64_t, std::int64_t>, kSketchSlices> counts{};
  std::int64_t sum = 0;
  for (std::size_t i = 0, n = live(cells, minute, since, counts); i < n; ++i) sum += counts[i].second;
  return std::min(sum, top());
}

// Gives the first minute at which enough old failures have left the window for the total to drop
// below `limit`; `besides` is the in-flight count, which no passing minute reduces. With limit 5,
// besides 1, and 2 failures in minute 100 and 3 in minute 103, the sum is 6. Dropping minute 100
// leaves 4, so the answer is 100 + kSketchSlices.
std::int64_t WindowSketch::minute_below(const SketchCells& cells, std::int64_t limit, std::int64_t besides,
                                        std::int64_t minute, const SketchSince& since) const {
  // The live minutes, oldest first, with the key's count in each.
  std::array<std::pair<std::int64_t, std::int64_t>, kSketchSlices> counts{};
  const std::size_t n = live(cells, minute, since, counts);
  std::int64_t sum = besides;
  for (std::size_t i = 0; i < n; ++i) sum += counts[i].second;
  // Pairs compare by minute first, so this puts the oldest first, the order in which they leave
  // the window.
  std::sort(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n && sum >= limit; ++i) {
    sum -= counts[i].second;
    if (sum < limit) return counts[i].first + std::int64_t{kSketchSlices};
  }
  // Below already, or held by what is in flight alone: the next minute.
  return minute + 1;
}

InFlightSketch::InFlightSketch(std::size_t columns)
    : columns_(std::max<std::size_t>(1, std::bit_ceil(columns))), counters_(kSketchRows * columns_, 0) {}

// Raises the counter in each row, unlike WindowSketch::add, because remove() must be able to take
// back exactly what was added.
void InFlightSketch::add(const SketchCells& cells) {
  for (std::size_t r = 0; r < kSketchRows; ++r) {
    auto& c = counters_[r * columns_ + (cells[r] & (columns_ - 1))];
    if (c < std::numeric_limits<std::uint16_t>::max()) ++c;
  }
}

void InFlightSketch::remove(const SketchCells& cells) {
  for (std::size_t r = 0; r < kSketchRows; ++r) {
    auto& c = counters_[r * columns_ + (cells[r] & (columns_ - 1))];
    // A counter that has reached its maximum has lost track of the true number, so it is left
    // there rather than lowered to a value that might be too small.
    if (c > 0 && c < std::numeric_limits<std::uint16_t>::max()) --c;
  }
}

std::int64_t InFlightSketch::count(const SketchCells& cells) const {
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (std::size_t r = 0; r < kSketchRows; ++r) {
    least = std::min<std::int64_t>(least, counters_[r * columns_ + (cells[r] & (columns_ - 1))]);
  }
  return least;
}

// An empty seed asks for a random one; a given seed makes the placement of keys repeatable. The
// sketches share it, so one set of cells can be used in a window sketch and in in_flight_ alike.
LoginLimits::LoginLimits(Clock clock, LoginCountSizes sizes)
    : clock_(std::move(clock)),
      seed_(sizes.seed.empty() ? random_seed() : sizes.seed),
      addresses_(sizes.address_columns, 8),
      pairs_(sizes.pair_columns, 4),
      names_(sizes.name_columns, 4),
      in_flight_(sizes.in_flight_columns) {}

// Repeats the sizing done by the sketch constructors, including the rounding to a power of two,
// without building anything. A change to their layout has to be made here too. In-flight counters
// take 2 bytes each, and the last 32 stand for the seed.
std::size_t LoginLimits::fixed_bytes(const LoginCountSizes& sizes) {
  const auto sketch = [](std::size_t columns, unsigned bits) {
    return kSketchSlices * kSketchRows * std::bit_ceil(std::max<std::size_t>(1, columns)) * bits / 8 + 1 +
           sizeof(WindowSketch);
  };
  return sizeof(LoginLimits) + sketch(sizes.address_columns, 8) + sketch(sizes.pair_columns, 4) +
         sketch(sizes.name_columns, 4) + kSketchRows * std::bit_ceil(std::max<std::size_t>(1, sizes.in_flight_columns)) * 2 +
         sizeof(InFlightSketch) + 32;
}

SketchCells LoginLimits::cells(Kind kind, std::uint64_t generation, std::string_view name,
                               std::string_view address) const {
  std::string message;
  message.reserve(10 + name.size() + address.size());
  // The kind comes first because in_flight_ holds addresses, pairs and names in the same counters;
  // without it their messages could coincide. The reserve covers 1 byte of kind, 8 of generation
  // and 1 separator.
  message.push_back(static_cast<char>(kind));
  message.append(reinterpret_cast<const char*>(&generation), sizeof generation);
  message.append(name);
  // The zero byte keeps name "ab" with address "c" apart from name "a" with address "bc".
  message.push_back('\0');
  message.append(address);
  return cells_of(seed_, message);
}

// A sketch cannot remove one key's counts, so a reset raises the generation, which is part of the
// hashed message. The key then lands on other cells and its old counts age out unread. An account
// without an entry has generation 0.
std::uint64_t LoginLimits::generation(const std::string& name) const {
  auto it = accounts_.find(name);
  return it == accounts_.end() ? 0 : it->second.generation;
}

// A clock set back never moves the window back: counts stay until the clock has passed them again.
std::int64_t LoginLimits::minute(Timestamp now) {
  const std::int64_t m = std::chrono::floor<std::chrono::minutes>(now.time_since_epoch()).count();
  // If the clock goes from minute 500 back to 497, this keeps answering 500 until 501 is reached.
  // It changes shared state, so callers hold mutex_.
  latest_minute_ = std::max(latest_minute_, m);
  return latest_minute_;
}

std::chrono::seconds LoginLimits::until(std::int64_t minute, Timestamp now) const {
  const auto at = Timestamp(std::chrono::minutes(minute));
  // With the clock set back, `at` may lie far ahead, so the wait is capped at the length of the
  // window.
  const auto left = std::min<Timestamp::duration>(at - now, kSketchSlice * kSketchSlices);
  // Rounded up, so that a caller who waits this long does not return a moment early, and at least
  // 1 so that a refusal never carries a wait of zero.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
}

// Needs mutex_ held. Tests the address first, then the pair; `known` may be null and affects only
// the pair. The count per name refuses nothing here: admit() merely reports it.
std::optional<std::chrono::seconds> LoginLimits::refused(const SketchCells& address, const SketchCells& pair,
                                                         Known* known, Timestamp now) {
  const std::int64_t m = minute(now);
  const std::int64_t address_flight = in_flight_.count(address);
  // Logins in flight count as if they had failed, so a burst cannot pass the limit before its
  // first verdicts arrive.
  if (addresses_.count(address, m) + address_flight >= kMaxFailedLoginsPerAddress) {
    return until(addresses_.minute_below(address, kMaxFailedLoginsPerAddress, address_flight, m), now);
  }
  const std::int64_t pair_flight = in_flight_.count(pair);
  // The logins in flight fill the limit by themselves. No failure leaving the window would help,
  // only their verdicts, so a short wait is given instead of a minute worked out from the window.
  if (pair_flight >= kMaxFailedPasswordAttempts) return std::chrono::seconds(1);
  // The pair of a known address counts from its last success on.
  const SketchSince since = known ? known->cleared : SketchSince{};
  if (pairs_.count(pair, m, since) + pair_flight >= kMaxFailedPasswordAttempts) {
    return until(pairs_.minute_below(pair, kMaxFailedPasswordAttempts, pair_flight, m, since), now);
  }
  return std::nullopt;
}

// A look ahead that counts nothing. The lock is released on return, so a later admit() may still
// decide otherwise.
std::optional<std::chrono::seconds> LoginLimits::refusal(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  const std::uint64_t gen = generation(name);
  return refused(cells(Kind::Address, 0, {}, address), cells(Kind::Pair, gen, name, address),
                 known_locked(name, address, now), now);
}

// Test and count happen under one lock, so two logins cannot both take the last place. Each
// admitted login must be ended by exactly one of failed(), passed() or give_back(), or its
// in-flight counts stay raised.
LoginLimits::Admission LoginLimits::admit(const Keys& keys) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  const std::uint64_t gen = generation(keys.name);
  Admission admitted;
  // The generation and the cells travel with the admission, so ending it lowers the same counters
  // it raised even if the name's failures were reset in between.
  admitted.generation = gen;
  admitted.address = cells(Kind::Address, 0, {}, keys.address);
  admitted.pair = cells(Kind::Pair, gen, keys.name, keys.address);
  Known* known = known_locked(keys.name, keys.address, now);
  if (auto wait = refused(admitted.address, admitted.pair, known, now)) {
    admitted.retry_after = *wait;
    return admitted;
  }
  // Counted from here on: nothing below refuses.
  admitted.admitted = true;
  in_flight_.add(admitted.address);
  in_flight_.add(admitted.pair);
  // An address the account has recently logged in from does not add to the name's count, so that
  // count reflects unfamiliar sources.
  if (!known) {
    admitted.name = cells(Kind::Name, gen, keys.name, {});
    admitted.name_counted = true;
    in_flight_.add(admitted.name);
    // Read after the login itself was added, so it includes this one: the first for a name gives
    // at least 1.
    admitted.name_count = names_.count(admitted.name, minute(now)) + in_flight_.count(admitted.name);
  }
  return admitted;
}

// Needs mutex_ held. Goes by name_counted and not by a fresh look at the known addresses, since
// the address may have become known while the login was in flight.
void LoginLimits::end_in_flight(const Admission& admitted) {
  in_flight_.remove(admitted.address);
  in_flight_.remove(admitted.pair);
  if (admitted.name_counted) in_flight_.remove(admitted.name);
}

void LoginLimits::failed(const Keys& keys, const Admission& admitted) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  const std::int64_t m = minute(now);
  // Into the window before out of flight, under the same lock: no count dips between the two.
  addresses_.add(admitted.address, m);
  pairs_.add(admitted.pair, m);
  if (admitted.name_counted) names_.add(admitted.name, m);
  end_in_flight(admitted);
  // The cleared minute counts the pair's failures since its clearing; one admitted before a reset
  // of the name's failures went to the forgotten generation's pair, so it is not among them.
  if (Known* k = known_locked(keys.name, keys.address, now);
      k && k->cleared.minute == m && admitted.generation == generation(keys.name)) {
    // A success in minute 200 sets cleared to {200, 0}. Two failures later in that minute make it
    // {200, 2}, and live() then reports 2 for minute 200 whatever the sketch holds.
    ++k->cleared.in_minute;
  }
}

void LoginLimits::passed(const Keys& keys, const Admission& admitted) {
  std::lock_guard lock(mutex_);
  // One right password must not reopen the address or the name to a flood: only its own count goes.
  end_in_flight(admitted);
  // Remembering the address also moves the pair's clearing to the current minute, which is how its
  // earlier failures stop counting.
  remember_locked(keys.name, keys.address, clock_());
}

// For a login that ended without a verdict: the windows are not touched, and the address is not
// remembered.
void LoginLimits::give_back(const Keys&, const Admission& admitted) {
  std::lock_guard lock(mutex_);
  end_in_flight(admitted);
}

// Needs mutex_ held. The pointer goes into the account's vector, so it must not be kept past the
// lock or across remember_locked(), which may move or replace entries.
LoginLimits::Known* LoginLimits::known_locked(const std::string& name, const std::string& address, Timestamp now) {
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return nullptr;
  for (Known& k : it->second.known) {
    if (k.address == address && now - k.last < kKnownAddressTime) return &k;
  }
  return nullptr;
}

bool LoginLimits::known_address(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  return known_locked(name, address, clock_()) != nullptr;
}

// Invariant: an account holds at most kKnownAddressesPerAccount addresses, and only its own
// successful logins add or refresh one, so nobody else's logins can push its addresses out.
void LoginLimits::remember_locked(const std::string& name, const std::string& address, Timestamp now) {
  if (accounts_.size() >= sweep_accounts_at_) {
    // Accounts with nothing left to remember go; one with a generation keeps it, or the counts
    // it left under an older one would come back.
    for (auto it = accounts_.begin(); it != accounts_.end();) {
      std::erase_if(it->second.known, [&](const Known& k) { return now - k.last >= kKnownAddressTime; });
      it = it->second.known.empty() && it->second.generation == 0 ? accounts_.erase(it) : std::next(it);
    }
    // Doubling the threshold keeps the sweeps rare as the map grows. If 3000 accounts remain, the
    // next sweep comes at 6000; with few left, at 1024.
    sweep_accounts_at_ = std::max<std::size_t>(1024, accounts_.size() * 2);
  }
  auto& known = accounts_[name].known;
  auto it = std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.address == address; });
  if (it == known.end()) {
    if (known.size() < kKnownAddressesPerAccount) {
      it = known.insert(known.end(), Known{address, now, {}});
    } else {
      // When the list is full, the address with the oldest success gives up its place.
      it = std::min_element(known.begin(), known.end(), [](const Known& a, const Known& b) { return a.last < b.last; });
      *it = Known{address, now, {}};
    }
  }
  it->last = now;
  it->cleared = SketchSince{minute(now), 0};  // a right password clears its pair
}

// Does what a passed login does for the account, without an admission to end; so it clears the
// pair's failures too.
void LoginLimits::remember_address(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  remember_locked(name, address, clock_());
}

void LoginLimits::forget_failures(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Creates the entry if there is none, because the new generation has to be stored somewhere.
  // Counts per address do not use the generation and are unaffected.
  auto& account = accounts_[name];
  ++account.generation;
  // live() takes in_minute without looking at the cells, so a known address cleared in the current
  // minute would otherwise carry its count into the new generation.
  for (Known& k : account.known) k.cleared = SketchSince{minute(clock_()), 0};
}

void LoginLimits::forget_addresses(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Only the addresses go. The generation stays, since going back to 0 would bring older counts
  // into use again.
  if (auto it = accounts_.find(name); it != accounts_.end()) it->second.known.clear();
}

std::int64_t LoginLimits::pair_count(const std::string& name, const std::string& address) {
  std::lock_guard lock(mutex_);
  const Timestamp now = clock_();
  const auto pair = cells(Kind::Pair, generation(name), name, address);
  const Known* k = known_locked(name, address, now);
  // Uses the same clearing and in-flight counts as refused(), but caps the total at what one
  // counter can hold.
  return std::min(pairs_.count(pair, minute(now), k ? k->cleared : SketchSince{}) + in_flight_.count(pair), pairs_.top());
}

std::int64_t LoginLimits::name_count(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto cell = cells(Kind::Name, generation(name), name, {});
  return std::min(names_.count(cell, minute(clock_())) + in_flight_.count(cell), names_.top());
}

std::int64_t LoginLimits::address_count(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto cell = cells(Kind::Address, 0, {}, address);
  return std::min(addresses_.count(cell, minute(clock_())) + in_flight_.count(cell), addresses_.top());
}

std::size_t LoginLimits::memory_bytes() {
  std::lock_guard lock(mutex_);
  std::size_t n = sizeof(*this) + addresses_.bytes() + pairs_.bytes() + names_.bytes() + in_flight_.bytes() +
                  seed_.capacity();
  for (const auto& [name, a] : accounts_) {
    // An estimate: the 64 bytes stand for the map's own cost per account.
    n += 64 + name.capacity() + a.known.capacity() * sizeof(Known);
    for (const Known& k : a.known) n += k.address.capacity();
  }
  return n;
}

std::size_t LoginLimits::accounts() {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

namespace {
std::size_t checks_in_all(std::size_t given) {
  // hardware_concurrency() may return 0 when the number of cores is unknown; it then counts as one
  // core.
  return given > 0 ? given : kPasswordChecksPerCore * std::max(1u, std::thread::hardware_concurrency());
}

// The checks of login names in progress: kPasswordChecksPerAccount each, as many names as the
// logins admitted in all (each holds at most one place).
FairLimits account_check_limits(std::size_t total) {
  FairLimits l;
  l.capacity = std::max<std::size_t>(1, total);
  l.principal_cap = kPasswordChecksPerAccount;
  l.engines_cap = 1;
  l.addresses_cap = l.capacity;
  return l;
}
}  // namespace

// The clock is copied to each member, not moved, because several need it. Second-factor attempts
// and account checks have the same limit and window but separate counts, so using up one leaves
// the other untouched.
LoginGuards::LoginGuards(Clock clock, std::size_t password_checks_total, LoginCountSizes sizes,
                         std::int64_t registrations_per_address)
    : second_factor(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock),
      logins(clock, sizes),
      account_checks(kAttemptKeys, kMaxFailedSecondFactorAttempts, kFailedAttemptWindow, clock),
      registrations(kAttemptKeys, std::max<std::int64_t>(1, registrations_per_address), kRegistrationWindow, clock),
      password_checks(checks_in_all(password_checks_total)),
      checks_per_account(account_check_limits(checks_in_all(password_checks_total))) {}


const std::string& LoginGuards::absent_account_hash() {
  // Concurrent first callers wait here until the hash is made, and later calls return the same
  // string. If hashing gives no result the string stays empty, as the block does not run again.
  std::call_once(absent_once_, [this] {
    auto random = crypto::random_bytes(32);
    auto hash = password::hash_password(random ? crypto::hex_encode(*random) : std::string("absent account"));
    absent_hash_ = hash ? std::move(*hash) : std::string();
    // Set after the hash is stored, with release order, so a reader that loads true with acquire
    // also sees the finished hash.
    absent_made_.store(true, std::memory_order_release);
  });
  return absent_hash_;
}

PasswordCheckGate::Entry PasswordCheckGate::enter(const std::string& address, bool usual) {
  std::lock_guard lock(mutex_);
  // The lookup creates an entry at zero for a new address, which each way out has to either raise
  // or remove.
  auto& mine = per_address_[address];
  if (mine >= kPasswordChecksPerAddress) return Entry::AddressFull;
  auto& used = usual ? usual_in_use_ : in_use_;
  // Usual logins have their own counter and are not held to total_, so a crowd of others cannot
  // shut them out. The limit per address applies to both.
  if (!usual && used >= total_) {
    // Without this, each refused new address would leave an empty entry behind and the map would
    // keep growing.
    if (mine == 0) per_address_.erase(address);
    return Entry::AllFull;
  }
  ++mine;
  ++used;
  return Entry::Admitted;
}

// Must be given the same address and `usual` as the enter() that was admitted, or the wrong total
// falls. An address that holds no place changes nothing.
void PasswordCheckGate::leave(const std::string& address, bool usual) {
  std::lock_guard lock(mutex_);
  auto it = per_address_.find(address);
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
  auto& used = usual ? usual_in_use_ : in_use_;
  if (used > 0) --used;
}

std::size_t PasswordCheckGate::in_use() {
  std::lock_guard lock(mutex_);
  // Includes the usual checks, so it can exceed total_.
  return in_use_ + usual_in_use_;
}

namespace {
// Enough that names past their threshold seldom share a slot: 24 bytes each, 1.5 MiB in all.
constexpr std::size_t kNameLaneSlots = std::size_t{1} << 16;
}  // namespace

NameLanes::NameLanes() : lanes_(kNameLaneSlots), seed_(random_seed()) {}

std::size_t NameLanes::slot(const std::string& name_key) const {
  // One row of the digest is enough to choose among the 65536 slots. Names that share a slot also
  // share its pace, and may hold each other up.
  return cells_of(seed_, name_key)[0] & (kNameLaneSlots - 1);
}

// Returns nothing when the lane was entered, otherwise the time to wait. A lane admits one holder
// at a time and also keeps an interval between entries, measured from one entry to the next.
std::optional<std::chrono::seconds> NameLanes::enter(const std::string& name_key) {
  const std::size_t at = slot(name_key);
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  auto& lane = lanes_[at];
  if (lane.holders > 0 || now < lane.next) {
    // How long the present holder will take is unknown, so a full interval is given; an empty lane
    // gives the time actually left.
    const auto wait = lane.holders > 0 ? std::chrono::steady_clock::duration(kNameLaneInterval) : lane.next - now;
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
  }
  ++lane.holders;
  lane.next = now + kNameLaneInterval;
  return std::nullopt;
}

// Call only after enter() returned nothing, or another holder's place is released. `next` is kept,
// so leaving early does not open the lane before its interval is over.
void NameLanes::leave(const std::string& name_key) {
  const std::size_t at = slot(name_key);
  std::lock_guard lock(mutex_);
  if (lanes_[at].holders > 0) --lanes_[at].holders;
}

void LoginGuards::forget_account(std::string_view username, const Uuid& user_id) {
  // Logins are counted under the digest of the name, the other two under the user id, so both are
  // needed. The account's known addresses are kept.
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
  // The hex digest has a fixed length and contains no space, so a pair key splits in one way only,
  // and the digest with the space is a prefix common to all sources of one name.
  return password_key(normalized_name) + ' ' + std::string(source);
}


// Waits for a place while a refusal might still be lifted by pending verdicts. The result may be
// an attempt that was not admitted, so the caller has to check it. The key is taken by value
// because the coroutine outlives the call expression; `windows` is a reference and must live until
// it finishes.
boost::asio::awaitable<std::unique_ptr<CountedAttempt>> admit_after_verdicts(AttemptWindows& windows, std::string key,
                                                                             std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto attempt = std::make_unique<CountedAttempt>(windows, key);
    // Tested after an attempt is made, so there is one try even with a patience of zero. A refusal
    // by settled attempts alone returns at once, as waiting for verdicts would not change it.
    if (attempt->admitted() || !attempt->awaiting_verdicts() || std::chrono::steady_clock::now() >= until) {
      co_return attempt;
    }
    attempt.reset();
    // Suspends the coroutine between tries instead of blocking its thread. The deadline is checked
    // after the pause, so the wait can run slightly past `patience`.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

std::shared_ptr<LoginGuards> build_login_guards(Clock clock, std::size_t password_checks_total,
                                               LoginCountSizes sizes, std::int64_t registrations_per_address) {
  return std::make_shared<LoginGuards>(std::move(clock), password_checks_total, std::move(sizes),
                                       registrations_per_address);
}

}  // namespace quorindale::api
