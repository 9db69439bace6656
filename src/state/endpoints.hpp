#pragma once
// Where the outside services live. Production uses the defaults; integration tests replace the
// record through TestServerOptions::adjust_state to point the clients at loopback fakes.
#include <string>

namespace quorindale {

struct OutsideEndpoints {
  // The Cloudflare v4 API base URL; REST paths and `/graphql` are appended to it.
  std::string cloudflare_api = "https://api.cloudflare.com/client/v4";
  // The LLM vendor's host; the Messages API path `/v1/messages` is appended to it.
  std::string llm_api = "https://api.anthropic.com";
};

}  // namespace quorindale
