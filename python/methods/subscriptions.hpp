// SubscriptionReceiver for whichever road a subscription takes: the SSE
// subscription hands over its channel, a WebSocket subscription the receiving
// end it registered with the dispatcher.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "net/error.hpp"
#include "py/core.hpp"

namespace marlune::python {

// The next notification of one subscription: a value; nothing once the
// subscription has ended and every value was taken; an error only when the
// wait itself was cancelled, and then nothing was taken. Dropping the source
// must tell its producer that nobody listens any more.
using NotificationSource = std::move_only_function<
    boost::asio::awaitable<net::Result<std::optional<notifications::MutationNotificationPayload>>>()>;

// A new SubscriptionReceiver drawing from `next`. GIL held.
py::Result<py::Ref> new_subscription_receiver(NotificationSource next);
// The same over an SSE subscription's channel, which is closed when the
// receiver goes.
py::Result<py::Ref> new_subscription_receiver(client::NotificationChannel channel);

}  // namespace marlune::python
