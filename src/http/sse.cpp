#include "http/sse.hpp"

#include <memory>

namespace quorindale::http {

std::string sse_event(std::string_view data, std::string_view event) {
  std::string out;
  out.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out.append(event);
    out += '\n';
  }
  // Every line of the data gets its own field, so a newline inside cannot end the event early.
  while (true) {
    auto nl = data.find('\n');
    out += "data: ";
    out.append(data.substr(0, nl));
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

Response event_stream(BodySource next) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.stream = std::make_shared<BodyStream>();
  r.stream->next = std::move(next);
  return r;
}

}  // namespace quorindale::http
