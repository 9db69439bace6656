/*
 * Walks the Cloudflare zones linked to the source server and moves their address records towards
 * the clone. One call keeps to one way of working for all zones: it either creates renamed records
 * beside the old ones or rewrites matching records in place. Records are handled one at a time,
 * and the first call that fails ends the step with its error text, with no undoing of the records
 * already written.
 */
#include "clone/dns_switch.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "clone/executor.hpp"
#include "cloudflare/client.hpp"
#include "cloudflare/queries.hpp"
#include "core/log.hpp"

namespace quorindale::clone {

namespace asio = boost::asio;

namespace {

// Resumes the search behind each hit, so a replacement that itself contains `from` is not replaced
// again. `from` must not be empty, since the search would then hit without moving on and the loop
// would not end; the caller below has already passed named_after, which refuses an empty host.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Named after the host or one of its subdomains. An empty host name names no record (and would
// make every name "contain" it).
bool named_after(std::string_view name, std::string_view host) {
  if (host.empty()) return false;
  return name == host || (name.size() > host.size() && name.ends_with(host) && name[name.size() - host.size() - 1] == '.');
}

}  // namespace

asio::awaitable<StepOutcome> switch_cloudflare_dns(const AppState& st, const CloneExecutionContext& ctx,
                                                   const ProgressSender& tx) {
  auto log = logging::logger(kExecutorLogTarget);
  tx.send({"target", "dns", "", "status", "Updating Cloudflare DNS records\u2026"});
  // Returns before the client and the zone links are looked up, so a dry run succeeds even where
  // Cloudflare is not configured.
  if (ctx.dry_run) {
    log->info("DRY RUN \u2014 would update Cloudflare DNS records");
    co_return StepOutcome{};
  }
  auto client = cloudflare::configured_cloudflare_client(st);
  if (!client) co_return tl::unexpected(std::string("Cloudflare not configured. Add [cloudflare] section to config.toml"));

  auto links = co_await cloudflare::links_of_server(st.db, ctx.source_server_id);
  if (!links) co_return tl::unexpected(fmt::format("Failed to query CF zone links: {}", links.error().message));
  if (links->empty()) co_return tl::unexpected(std::string("No Cloudflare zones linked to this server"));

  const std::string& old_address = ctx.source_ssh.host;
  const std::string& new_address = ctx.target_ssh ? ctx.target_ssh->host : ctx.source_ssh.host;
  // Presence alone decides: an empty source host name still selects host name mode, where
  // named_after then matches no record.
  const bool by_name = ctx.source_hostname && ctx.target_hostname;
  std::int32_t updated = 0, created = 0;

  for (const auto& link : *links) {
    std::optional<std::string> every_type;
    auto records = co_await cloudflare::list_dns_records(*client, link.zone_id, std::move(every_type));
    if (!records) {
      co_return tl::unexpected(fmt::format("Failed to list DNS records for zone {}: {}", link.zone_id, records.error()));
    }
    for (const auto& record : *records) {
      if (record.type_ != "A" && record.type_ != "AAAA") continue;
      if (by_name) {
        if (!named_after(record.name, *ctx.source_hostname)) continue;
        auto name = replace_all(record.name, *ctx.source_hostname, *ctx.target_hostname);
        log->info("CF DNS: creating {} {} \u2192 {} (from {} \u2192 {})", record.type_, name, new_address, record.name,
                  record.content);
        cloudflare::NewDnsRecord fresh{record.type_, name, new_address, record.proxied};
        auto made = co_await cloudflare::create_dns_record(*client, link.zone_id, fresh);
        if (!made) co_return tl::unexpected(fmt::format("Failed to create DNS record {}: {}", name, made.error()));
        ++created;
      } else {
        if (record.content != old_address) continue;
        log->info("CF DNS: updating {} {} from {} \u2192 {}", record.type_, record.name, old_address, new_address);
        auto patched = co_await cloudflare::update_dns_record(*client, link.zone_id, record.id, new_address, record.proxied);
        if (!patched) {
          co_return tl::unexpected(fmt::format("Failed to update DNS record {}: {}", record.name, patched.error()));
        }
        ++updated;
      }
    }
  }
  log->info("CF DNS: {} records updated, {} records created", updated, created);
  co_return StepOutcome{};
}

}  // namespace quorindale::clone
