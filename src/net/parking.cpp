#include "net/parking.hpp"

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace marlune::net::detail {

// The suspended waiter's completion handler, type-erased. (Asio's own
// any_completion_handler of this Boost version wraps itself again on every
// copy attempt, so it cannot travel through post().)
struct PendingHandler {
  virtual ~PendingHandler() = default;
  virtual void invoke(error_code ec) = 0;
};

template <class Handler>
struct PendingHandlerOf final : PendingHandler {
  explicit PendingHandlerOf(Handler&& h) : handler(std::move(h)) {}
  void invoke(error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

struct ParkedNode {
  std::size_t queue = 0;
  ParkedNode* prev = nullptr;
  ParkedNode* next = nullptr;
  Ticket self;  // the queue's reference while the node is parked
  bool queued = false;
  bool woken = false;
  asio::any_io_executor executor;
  std::unique_ptr<PendingHandler> handler;
};

Parking::Parking(std::size_t queues) : queues_(queues) {}

Parking::~Parking() {
  // Only reached when no waiter holds the parking (each keeps a reference), so
  // whatever is still queued belongs to nobody.
  for (Queue& q : queues_) {
    while (q.head != nullptr) unlink(*q.head);
  }
}

Ticket Parking::park(std::size_t queue, bool at_front) {
  auto node = std::make_shared<ParkedNode>();
  node->queue = queue;
  node->queued = true;
  node->self = node;
  Queue& q = queues_[queue];
  ParkedNode* raw = node.get();
  if (q.head == nullptr) {
    q.head = q.tail = raw;
  } else if (at_front) {
    raw->next = q.head;
    q.head->prev = raw;
    q.head = raw;
  } else {
    raw->prev = q.tail;
    q.tail->next = raw;
    q.tail = raw;
  }
  ++q.size;
  return node;
}

void Parking::unlink(ParkedNode& node) noexcept {
  Queue& q = queues_[node.queue];
  if (node.prev != nullptr) node.prev->next = node.next; else q.head = node.next;
  if (node.next != nullptr) node.next->prev = node.prev; else q.tail = node.prev;
  node.prev = node.next = nullptr;
  node.queued = false;
  --q.size;
  Ticket drop = std::move(node.self);  // the waiter (or its slot handler) still holds one
}

void Parking::complete(ParkedNode& node, bool woken) noexcept {
  if (!node.handler) return;  // not awaited yet: wait() sees the outcome itself
  auto handler = std::move(node.handler);
  const error_code ec = woken ? error_code{} : error_code(asio::error::operation_aborted);
  try {
    asio::post(node.executor, [handler = std::move(handler), ec] { handler->invoke(ec); });
  } catch (...) {
    // Only an exhausted heap gets here; the waiter stays suspended.
  }
}

bool Parking::wake_one(std::size_t queue) {
  ParkedNode* node = queues_[queue].head;
  if (node == nullptr) return false;
  Ticket keep = node->self;
  node->woken = true;
  unlink(*node);
  complete(*node, true);
  return true;
}

std::size_t Parking::wake_all(std::size_t queue) {
  std::size_t woken = 0;
  while (wake_one(queue)) ++woken;
  return woken;
}

std::size_t Parking::parked(std::size_t queue) const noexcept { return queues_[queue].size; }

struct ParkingOps {
  static void cancel(Parking& parking, ParkedNode& node) {
    std::lock_guard lock(parking.mutex_);
    if (!node.queued) return;  // already woken: the wake-up stands
    parking.unlink(node);
    parking.on_cancelled(node.queue);
    parking.complete(node, false);
  }

  template <class Handler>
  static void start(Parking& parking, const Ticket& node, const asio::any_io_executor& executor,
                    Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_unique<PendingHandlerOf<std::decay_t<Handler>>>(std::move(handler));
    {
      std::lock_guard lock(parking.mutex_);
      node->executor = executor;
      node->handler = std::move(pending);
      if (node->woken) {
        parking.complete(*node, true);
        return;
      }
    }
    // Outside the lock: installing may destroy an older handler of the slot.
    // The slot belongs to the waiting coroutine and is only emitted on its
    // strand, which is where we are now; a wake-up that slips in before this
    // line resumes the waiter only after we return, and then finds the node
    // gone from its queue, so the handler does nothing.
    if (slot.is_connected()) {
      slot.assign([self = parking.shared_from_this(), node](asio::cancellation_type) {
        ParkingOps::cancel(*self, *node);
      });
    }
  }
};

asio::awaitable<Result<void>> Parking::wait(Ticket node) {
  auto self = shared_from_this();
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // Awaiting now would throw; settle the race here instead.
    std::lock_guard lock(mutex_);
    if (node->woken) co_return Result<void>{};
    if (node->queued) {
      unlink(*node);
      on_cancelled(node->queue);
    }
    co_return fail(ErrorKind::Cancelled, "wait cancelled");
  }
  auto executor = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) { ParkingOps::start(*self, node, executor, std::move(handler)); }, token);
  if (ec) co_return fail(ErrorKind::Cancelled, "wait cancelled");
  co_return Result<void>{};
}

}  // namespace marlune::net::detail
