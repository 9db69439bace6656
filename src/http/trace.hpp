#pragma once
// Request tracing: one "request" span per request with method, uri and version, debug events when a
// request starts and finishes and when its body has been sent, and an error event for a failure (a
// 5xx answer or an exception from inside). The value of a `token` query parameter is never written.
#include "http/message.hpp"

#include <string>
#include <string_view>

namespace quorindale::http {

Layer trace_layer();

// Path and query with the value of every `token` parameter replaced by "[redacted]".
std::string redacted_uri(std::string_view path, std::string_view query);

}  // namespace quorindale::http
