/*
 * Builds the masked request for the Messages API and returns it unsent.
 */
#include "llm/client.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "llm/mask.hpp"

namespace quorindale::llm {

http_client::Request messages_request(std::string_view api_base, std::string_view api_key, boost::json::value body,
                                      std::chrono::milliseconds timeout) {
  // Has to come before the body is serialized below. `body` is the function's own value, and
  // object keys stay unmasked.
  mask_strings(body);
  http_client::Request request;
  request.method = "POST";
  // Joined as it is: a base ending in `/` gives `//v1/messages`.
  request.url = std::string(api_base) + "/v1/messages";
  request.headers = {{"x-api-key", std::string(api_key)},
                     {"anthropic-version", "2023-06-01"},
                     {"content-type", "application/json"}};
  request.body = boost::json::serialize(body);
  request.timeout = timeout;
  return request;
}

}  // namespace quorindale::llm
