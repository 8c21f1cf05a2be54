// Any bytes may come from a server's event stream, cut into chunks anywhere.
// Whatever the cuts, the SSE layer must yield the same lines and events (and
// fail at the same event when a line or an event outgrows its cap), every
// line valid UTF-8 without a line break in it; and the notification readers
// must take whatever data text those events carry.
#include "transport/sse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/io.hpp"
#include "codec/msgpack.hpp"
#include "model/notifications.hpp"

namespace {

using marlune::sse::LineDecoder;
using marlune::sse::SubscriptionEvent;
using marlune::sse::SubscriptionEventParser;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Parsed {
  std::vector<std::string> lines;
  std::vector<SubscriptionEvent> events;
  bool lines_failed = false;
  bool events_failed = false;
};

// A small cap, so that the fuzzer reaches the failure path with short inputs.
constexpr std::size_t kCap = 64;

Parsed parse(std::string_view body, const std::vector<std::size_t>& cuts) {
  Parsed out;
  LineDecoder lines(kCap);
  SubscriptionEventParser events(kCap);
  std::size_t start = 0;
  auto feed = [&](std::string_view chunk) {
    if (!out.lines_failed) out.lines_failed = !lines.feed(chunk, out.lines);
    if (!out.events_failed) out.events_failed = !events.feed(chunk, out.events);
  };
  for (std::size_t cut : cuts) {
    feed(body.substr(start, cut - start));
    start = cut;
  }
  feed(body.substr(start));
  if (!out.lines_failed) out.lines_failed = !lines.finish(out.lines);
  if (!out.events_failed) out.events_failed = !events.finish(out.events);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the cut points; the rest is the body.
  const std::uint8_t seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1 + seed % 5; at < body.size(); at += 1 + (seed + at) % 7) cuts.push_back(at);

  const Parsed whole = parse(body, {});
  const Parsed cut = parse(body, cuts);
  require(whole.lines == cut.lines && whole.lines_failed == cut.lines_failed);
  require(whole.events_failed == cut.events_failed && whole.events.size() == cut.events.size());
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    require(whole.events[i].type == cut.events[i].type && whole.events[i].data == cut.events[i].data);
  }
  for (const auto& line : whole.lines) {
    require(line.size() <= kCap && marlune::codec::valid_utf8(line));
    require(line.find_first_of("\r\n") == std::string::npos);
  }
  for (const auto& event : whole.events) {
    (void)marlune::codec::from_json<marlune::notifications::MutationNotificationPayload>(event.data);
    (void)marlune::codec::from_json<marlune::notifications::SchemaChangedPayload>(event.data);
  }
  return 0;
}
