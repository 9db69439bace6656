#include "core/principal.hpp"

#include "core/crypto.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorindale::principal {

namespace asio = boost::asio;

namespace {

// The connection's own executor with the cell beside it. Every operation of the executor is the
// io_context's; only the copy a task keeps as its own (this_coro::executor) is read for the cell.
// Small enough for any_io_executor's inline storage: no allocation per copy.
struct PrincipalExecutor : asio::io_context::executor_type {
  PrincipalExecutor(asio::io_context::executor_type base, std::shared_ptr<Cell> c)
      : asio::io_context::executor_type(base), cell(std::move(c)) {}
  std::shared_ptr<Cell> cell;
};

Cell* cell_of(const asio::any_io_executor& ex) {
  const auto* p = ex.target<PrincipalExecutor>();
  return p ? p->cell.get() : nullptr;
}

}  // namespace

std::string address_key(std::string_view address) { return std::string(kAddressKeyPrefix) + std::string(address); }
std::string user_key(std::string_view user_id) { return "user " + std::string(user_id); }
std::string known_login_key(std::string_view name_key) { return "login " + std::string(name_key); }
std::string agent_key(std::string_view api_key) {
  return "agent " + crypto::hex_encode(crypto::sha256(crypto::as_bytes(api_key)));
}

asio::any_io_executor executor_for(const asio::any_io_executor& current, std::shared_ptr<Cell> cell) {
  if (const auto* io = current.target<asio::io_context::executor_type>()) return PrincipalExecutor(*io, std::move(cell));
  if (const auto* marked = current.target<PrincipalExecutor>()) return PrincipalExecutor(*marked, std::move(cell));
  return current;
}

asio::any_io_executor outliving(const asio::any_io_executor& current) {
  const auto* marked = current.target<PrincipalExecutor>();
  if (!marked) return current;
  auto cell = std::make_shared<Cell>(*marked->cell);
  // Work that outlives its request is not bound by the request's deadline: a job that runs for
  // minutes would otherwise find every wait after the first ten seconds already over.
  cell->outlives = true;
  return PrincipalExecutor(*marked, std::move(cell));
}

std::optional<std::chrono::steady_clock::time_point> arrival_of(const asio::any_io_executor& ex) {
  Cell* c = cell_of(ex);
  if (!c || c->outlives) return std::nullopt;
  return c->arrived;
}

std::optional<std::chrono::steady_clock::time_point> deadline_of(const asio::any_io_executor& ex) {
  auto arrived = arrival_of(ex);
  if (!arrived) return std::nullopt;
  return *arrived + kRequestWaits;
}

std::string key_of(const asio::any_io_executor& ex) {
  Cell* c = cell_of(ex);
  if (!c) return std::string();
  if (c->address_key) c->key = std::exchange(c->address_key, nullptr)(c->address);
  return c->key;
}

void note_pool_exhausted(const asio::any_io_executor& ex) {
  if (Cell* c = cell_of(ex)) c->pool_exhausted.store(true, std::memory_order_relaxed);
}

bool pool_exhausted(const asio::any_io_executor& ex) {
  Cell* c = cell_of(ex);
  return c && c->pool_exhausted.load(std::memory_order_relaxed);
}

std::shared_ptr<Cell> request_cell(const asio::any_io_executor& ex) {
  const auto* p = ex.target<PrincipalExecutor>();
  if (!p || !p->cell || p->cell->outlives) return nullptr;
  return p->cell;
}

asio::awaitable<void> become(std::string key) {
  auto ex = co_await asio::this_coro::executor;
  if (Cell* c = cell_of(ex)) {
    c->key = std::move(key);
    c->address_key = nullptr;
  }
}

}  // namespace quorindale::principal
