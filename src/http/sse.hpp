#pragma once
// Server-sent events: an answer whose body is a stream of events, sent as they come. Such a
// stream has no known length, so the server closes it when shutdown starts.
#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorindale::http {

// One event in the wire form: an optional "event:" line, one "data:" line per line of `data`, and
// the blank line that ends the event.
std::string sse_event(std::string_view data, std::string_view event = {});

// A 200 answer with content-type text/event-stream and cache-control no-cache whose body is what
// `next` yields (use sse_event for each piece); std::nullopt ends the stream.
Response event_stream(BodySource next);

}  // namespace quorindale::http
