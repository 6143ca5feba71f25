#include "web/events.h"

#include <algorithm>

namespace palaver::web {
namespace {

// A qvalue ("0", "0.5", "1.000"): whether it is above 0. One that does not parse is not.
bool positiveQuality(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return false;
  bool digits = std::all_of(q.begin() + std::min<std::size_t>(2, q.size()), q.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
  return digits && q.find_first_not_of("0.") != std::string_view::npos;
}

// One media range of an Accept header, with its parameters.
bool namesEventStream(std::string_view range) {
  std::size_t semi = range.find(';');
  if (!equalsIgnoreCase(trimBlanks(range.substr(0, semi)), "text/event-stream")) return false;
  while (semi != std::string_view::npos) {
    range.remove_prefix(semi + 1);
    semi = range.find(';');
    std::string_view param = trimBlanks(range.substr(0, semi));
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      return positiveQuality(trimBlanks(param.substr(2)));
    }
  }
  return true;
}

}  // namespace

bool wantsEventStream(const Request& r) {
  for (const auto& [name, value] : r.headers) {
    if (!equalsIgnoreCase(name, "Accept")) continue;
    std::string_view rest = value;
    for (;;) {
      std::size_t comma = rest.find(',');
      if (namesEventStream(rest.substr(0, comma))) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string encodeEvent(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out.append(name).append("\ndata: ");
  out.reserve(out.size() + data.size() + 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out += "\ndata: ";
    } else {
      out += c;
    }
  }
  out += "\n\n";
  return out;
}

void startEventStream(Response& w, std::shared_ptr<BodyStream> stream) {
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Accel-Buffering", "no");  // nginx in front: no buffering there either
  w.startStream(std::move(stream));
}

}  // namespace palaver::web
