#pragma once
// The `dns` step of a clone plan: points the Cloudflare address records of the zones linked to the
// job's source server at the clone.
//
// Address mode (the job lacks a source or a target host name): every A and AAAA record whose
// content is the source's address gets the target's address. Host name mode (both names given): for
// every A and AAAA record named after the source host name or one of its subdomains, a record with
// the target host name in its place and the target's address is created beside it.
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "clone/broadcast.hpp"
#include "clone/context.hpp"

namespace quorindale::clone {

boost::asio::awaitable<StepOutcome> switch_cloudflare_dns(const AppState& st, const CloneExecutionContext& ctx,
                                                          const ProgressSender& tx);

}  // namespace quorindale::clone
