#pragma once
// The one way out to the model vendor's Messages API. Whatever a caller puts in the body (a chat's
// conversation and its tool results, a clone manifest, a plan's prompt, anything added later),
// every text in it is masked (llm/mask.hpp) before the request is made, so no caller masks on its
// own and none can forget to.
#include <chrono>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "http_client/client.hpp"

namespace quorindale::llm {

// A POST of `body` to `{api_base}/v1/messages`, with its every string masked.
http_client::Request messages_request(std::string_view api_base, std::string_view api_key, boost::json::value body,
                                      std::chrono::milliseconds timeout);

}  // namespace quorindale::llm
