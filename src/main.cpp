// Process entry: the runtime, the fixed start-up order, serving, and the stop.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/routes.hpp"
#include "commands/ssh_jobs.hpp"
#include "app/build_state.hpp"
#include "app/bootstrap.hpp"
#include "state/config.hpp"
#include "auth/passkeys.hpp"
#include "core/memory.hpp"
#include "core/run_loop.hpp"
#include "core/text.hpp"
#include "db/pool.hpp"
#include "http/server.hpp"
#include "app/logging.hpp"
#include "migration/runner.hpp"
#include "alerting/engine.hpp"
#include "insights/engine.hpp"
#include "retention/engine.hpp"
#include "ssl/engine.hpp"
#include "core/version.hpp"
#include "crowdsec/crowdsec.hpp"
#include "firewall/apply_job.hpp"

namespace asio = boost::asio;
using namespace quorindale;

namespace {

// A start-up failure, as the one line printed after "Error: ".
struct StartupError {
  std::string debug;
};

asio::awaitable<std::optional<StartupError>> async_main(int argc, char** argv, ContextSet& runtime) {
  auto ex = co_await asio::this_coro::executor;

  auto config = config::load_config(argc, argv);
  if (!config) co_return StartupError{config::debug_string(config.error())};

  auto guard = logging::init_logging(config->logging, ex);
  if (!guard) co_return StartupError{guard.error().message};
  auto log = logging::logger("quorindale_server");
  log->info("Quorindale Server v{}", kVersion);
  log->info("Configuration loaded");
  // A proxy entry that is no address would silently trust nobody (or the wrong peer): refuse it.
  auto trusted_proxies = http::parse_trusted_proxies(config->server.trusted_proxies);
  if (!trusted_proxies) co_return StartupError{trusted_proxies.error().message};

  log->info("Connecting to database...");
  auto db = co_await db::connect_database(config->database.url, config->database.max_connections);
  if (!db) co_return StartupError{db.error().message};
  log->info("Database connected");

  log->info("Running migrations...");
  if (auto r = co_await migration::apply_pending_migrations(*db); !r) co_return StartupError{r.error().message};
  log->info("Migrations completed");

  if (auto r = co_await bootstrap::bootstrap_first_admin(*db, *config); !r) {
    co_return StartupError{r.error().message};
  }
  auto credential_key = bootstrap::derive_credential_key(*config);

  auto relying_party = api::build_webauthn_relying_party(*config);

  AppState state = build_app_state(*config, *db, credential_key, std::move(relying_party));

  // CrowdSec synchronisation shares the registry with the handlers. Its own strand serialises the
  // wake-ups that handlers send with its waits.
  if (config->crowdsec.sync_enabled) {
    state.crowdsec_sync_engine = crowdsec::make_crowdsec_sync_engine(*db, state.crowdsec_registry, state.config);
    asio::co_spawn(asio::make_strand(runtime.pick()), crowdsec::run_crowdsec_sync_engine(state.crowdsec_sync_engine),
                   asio::detached);
    log->info("CrowdSec sync engine started interval_seconds={}", config->crowdsec.sync_interval_seconds);
  }

  // SSH commands a stopped process left "executing" would otherwise block their action.
  auto swept = co_await actions::fail_abandoned_ssh_commands(*db, actions::longest_ssh_job(state));
  if (!swept) {
    log->error("Failed to mark interrupted SSH commands as failed: {}", swept.error().message);
  } else if (*swept > 0) {
    log->warn("Marked {} interrupted SSH command(s) as failed", *swept);
  }

  // Roll-backs that runs of the previous process left armed on managed servers are read back at the
  // end of their windows, as that process would have.
  auto watched = co_await firewall::resume_roll_back_watches(state);
  if (watched > 0) log->info("Watching {} firewall roll-back(s) left armed", watched);

  // Background engines: each gets its own values and runs until the process ends, each on the next
  // of the process's contexts, so they spread over the cores as the connections do.
  asio::co_spawn(runtime.pick(), retention::retention_manager_loop(*db, config->database.retention.cleanup_interval_hours,
                                                       config->database.retention.metrics_days),
                 asio::detached);
  // The engine starts the retry processor of its notifier, whose queue reboot alerts share.
  if (config->alerting.enabled) {
    alerting::EngineSettings engine_settings{config->alerting.check_interval_seconds,
                                             static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                 config->alerting.anomaly_min_samples, INT64_MAX)),
                                             config->alerting.anomaly_default_sigma};
    asio::co_spawn(runtime.pick(), alerting::run_alerting_engine(alerting::make_alerting_engine(*db, state.notifier, engine_settings)),
                   asio::detached);
    log->info("Alerting engine started");
  }
  if (config->insights.enabled) {
    asio::co_spawn(runtime.pick(),
                   insights::run_insights_engine(*db, config->insights.interval_seconds,
                                                 config->alerting.anomaly_min_samples),
                   asio::detached);
    log->info("Insights engine started");
  }
  if (config->ssl.enabled) {
    asio::co_spawn(runtime.pick(),
                   ssl::run_ssl_engine(*db, config->ssl.interval_seconds, config->ssl.connection_timeout_seconds),
                   asio::detached);
    log->info("SSL certificate monitoring started");
  }

  asio::co_spawn(runtime.pick(), give_back_free_memory(std::chrono::seconds(10)), asio::detached);

  http::HttpServerSettings settings;
  settings.host = config->server.host;
  settings.port = config->server.port;
  settings.cors_origins = config->server.cors_origins;
  settings.options.contexts = &runtime;
  settings.options.trusted_proxies = std::move(*trusted_proxies);
  auto served = co_await http::run_http_server(api::create_router(std::move(state)), std::move(settings));
  if (!served) co_return StartupError{served.error().message};
  co_return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed is an error of that write, never the end of the process.
  signal(SIGPIPE, SIG_IGN);
  // Argon2's working memory goes back to the system after each check (see core/memory.hpp).
  map_large_blocks();
  // The server reads nothing from its standard input. Started from a terminal, that input is the
  // terminal, and a library that asks for something there (a key's pass phrase) would wait for a
  // person instead of failing: give it an input that is always at its end.
  if (int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_fd >= 0) {
    if (null_fd != STDIN_FILENO) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
  }
  // The connection cap follows the soft descriptor limit: take all the system allows. Where it
  // cannot be raised, the limit in force serves.
  (void)http::raise_descriptor_limit();

  // One thread per core, each running a context of its own: start-up, the engines, the database
  // pool and the listener's connections all run on this one set.
  std::optional<ContextSet> runtime;
  try {
    runtime.emplace(contexts_per_core());
    // The TLS implementation's provider, process-wide, before anything reads configuration or connects.
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      std::fputs("Failed to install the TLS cryptography provider (OpenSSL)\n", stderr);
      return 101;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::optional<StartupError> failure;
  std::promise<void> finished;
  asio::co_spawn(runtime->executor(0), async_main(argc, argv, *runtime),
                 [&](std::exception_ptr e, std::optional<StartupError> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r = StartupError{ex.what()};
                     } catch (...) {
                       r = StartupError{"unknown failure"};
                     }
                   }
                   failure = std::move(r);
                   finished.set_value();
                 });
  finished.get_future().wait();
  // Background tasks are dropped with the runtime: no stop signal, no waiting for a cycle.
  runtime->halt();
  int status = 0;
  if (failure) {
    // One line whatever the error: libpq's messages, for one, carry line breaks of their own.
    std::fprintf(stderr, "Error: %s\n", text::one_line(failure->debug).c_str());
    status = 1;
  }
  // The abandoned background tasks still hold pool connections and timers, and blocking work may be
  // inside libssh or OpenSSL: nothing is torn down (the log writer has already been flushed).
  bootstrap::end_process(status);
}
