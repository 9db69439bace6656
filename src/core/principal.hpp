#pragma once
// Who a task works for. Every request works for one principal: a user (all of their tokens), an
// agent (its key), or, until either is known, its client's address; the engines' own work has none.
// The database pool bounds how many of its connections one principal holds at once, so the
// principal travels with the task itself (on its executor): a statement anywhere below a handler
// is counted for the request's principal without any call passing it on, and so is the work of a
// task the request starts on its own executor.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorindale::principal {

// The principal of one request: its client's address at first, replaced once authentication knows
// who sent it. Used on the request's own thread only. The address's key is made from `address` by
// `address_key` when first asked for, since most requests never ask.
struct Cell {
  Cell() = default;
  explicit Cell(std::string k) : key(std::move(k)) {}
  Cell(std::string client_address, std::string (*make_key)(std::string_view))
      : address(std::move(client_address)), address_key(make_key) {}
  Cell(const Cell& other)
      : key(other.key),
        address(other.address),
        address_key(other.address_key),
        arrived(other.arrived),
        outlives(other.outlives),
        pool_exhausted(other.pool_exhausted.load(std::memory_order_relaxed)) {}
  Cell& operator=(const Cell&) = delete;
  ~Cell() { end_work(); }
  // From now on the cell is the principal of a new request from `client_address`: the tasks on
  // its executor (a connection's, which serves its requests one after another) work for that
  // request alone. What a request started to outlive it took a cell of its own (`outliving`).
  void restart(std::string client_address, std::string (*make_key)(std::string_view)) {
    end_work();
    key.clear();
    address = std::move(client_address);
    address_key = make_key;
    arrived = std::chrono::steady_clock::now();
    pool_exhausted.store(false, std::memory_order_relaxed);
  }
  std::string key;
  std::string address;
  std::string (*address_key)(std::string_view) = nullptr;  // null once `key` is set
  // When the request arrived: every wait of its tasks for a shared place (a database connection,
  // a password check, a key reading) ends by the same deadline, counted from here, however many
  // waits it makes.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
  // Work a request started to outlive it (a job, an answer sent later): it keeps the request's
  // principal but has no deadline of the request's; each of its waits has its own bound.
  bool outlives = false;
  // A task of the request found the database overloaded: no connection by the request's deadline,
  // or a statement ended by the bounds of request work (its running time, its lock wait). The
  // request's failure is then the load's, whatever the handler made of it, and it is answered as
  // such. Atomic: the tasks a request starts on its executor may run on other threads.
  std::atomic<bool> pool_exhausted{false};

  // What the request's work on the database came to, for whoever asked to be told when the
  // request ends (the pool remembers who waits on locks): each statement's end marks it (`went`:
  // it went through, else it stalled or was cut), and the request's end tells the listener the
  // principal's key and whether all of it went through. A request that found the database
  // overloaded, or used none of it, tells nothing. A copy (work that outlives its request) tells
  // nothing either.
  using WorkListener = std::function<void(const std::string& key, bool went)>;
  void listen(std::shared_ptr<const WorkListener> l) {
    std::lock_guard lock(listener_mu_);
    if (!listener_) listener_ = std::move(l);
  }
  void mark_work(bool went) {
    if (!went) {
      work_.store(kStalled, std::memory_order_relaxed);
      return;
    }
    int none = kNoWork;
    work_.compare_exchange_strong(none, kWent, std::memory_order_relaxed);
  }

  // The request's work is over (its answer written): the listener is told now, once, rather than
  // when the connection's next request restarts the cell, which a keep-alive connection left idle
  // may never send.
  void end_work() {
    std::shared_ptr<const WorkListener> l;
    {
      std::lock_guard lock(listener_mu_);
      l = std::move(listener_);
    }
    const int work = work_.exchange(kNoWork, std::memory_order_relaxed);
    if (!l || work == kNoWork || (work == kWent && pool_exhausted.load(std::memory_order_relaxed))) return;
    (*l)(!key.empty() || !address_key ? key : address_key(address), work == kWent);
  }
 private:
  enum : int { kNoWork = 0, kWent = 1, kStalled = 2 };
  std::mutex listener_mu_;
  std::shared_ptr<const WorkListener> listener_;
  std::atomic<int> work_{kNoWork};
};

// The keys of the four kinds, distinct whatever their text. An agent is known by its API key
// (kept as a digest, never in the clear) once the key's lookup found its server, and a user once
// their token's user was read: a credential not checked yet earns no principal of its own, so
// keys or tokens made up by one client all count for that client's address.
std::string address_key(std::string_view address);
std::string user_key(std::string_view user_id);
std::string agent_key(std::string_view api_key);
// The logins of one account's name from the addresses it is known at (where it logged in lately):
// they count for the account, not for their address, so that the pool's part for clients known by
// their address alone, which a flood of others' logins fills, does not hold them. `name_key`
// names the login name (a digest of it).
std::string known_login_key(std::string_view name_key);
// What every address_key begins with, and no key of another kind.
inline constexpr std::string_view kAddressKeyPrefix = "address ";

// An executor that runs on `current` (an io_context's, as every connection's is) and marks the
// tasks on it as working for `cell`; `current` itself when it is of another kind.
boost::asio::any_io_executor executor_for(const boost::asio::any_io_executor& current, std::shared_ptr<Cell> cell);

// An executor like `current` whose tasks work for the principal that `current`'s tasks work for
// now, and go on doing so whatever the cell of `current` is restarted with: for a task a request
// starts to outlive it (a job, an answer sent later). `current` itself when it has no principal.
boost::asio::any_io_executor outliving(const boost::asio::any_io_executor& current);

// The key of the principal the tasks on `ex` work for; empty for none (the engines).
std::string key_of(const boost::asio::any_io_executor& ex);

// From now on the calling task (its request) works for `key`; nothing for a task of no principal.
boost::asio::awaitable<void> become(std::string key);

// When the request the tasks on `ex` work for arrived; nothing for the engines' tasks and for work
// that outlives its request.
std::optional<std::chrono::steady_clock::time_point> arrival_of(const boost::asio::any_io_executor& ex);
// How long after its arrival a request may wait for shared places in all (the database pool's
// acquire time-out by default), and the deadline that makes for the request of `ex` (nothing for
// the engines' tasks, which have none).
inline constexpr std::chrono::seconds kRequestWaits{10};
std::optional<std::chrono::steady_clock::time_point> deadline_of(const boost::asio::any_io_executor& ex);

// The request the tasks on `ex` work for found the database overloaded (nothing for the engines),
// and whether it did.
void note_pool_exhausted(const boost::asio::any_io_executor& ex);
bool pool_exhausted(const boost::asio::any_io_executor& ex);

// The cell of the request the tasks on `ex` work for; null for the engines' tasks and for work
// that outlives its request.
std::shared_ptr<Cell> request_cell(const boost::asio::any_io_executor& ex);

}  // namespace quorindale::principal
