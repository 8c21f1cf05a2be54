// The core client behind a Python Client, for the files that define its
// method rows (and for WebSocketClient, which is made from one).
#pragma once

#include "client/client.hpp"
#include "py/core.hpp"

namespace marlune::python {

// The owner of Client's awaitable rows: its handle is a clone of the core
// client, which the body keeps for as long as it runs.
struct ClientOwner {
  static constexpr const char* class_name = "Client";
  using Handle = client::Client;
  static client::Client handle(PyObject* self);
};

// The core client of a Python Client instance, or nullptr for any other object.
const client::Client* core_client(PyObject* object);

// Rows of Client's awaitable methods kept in files of their own:
// records, reads and batches (methods/records.cpp); collections, schemas,
// search, health, the key-value store and transactions (methods/store.cpp).
PyMethodDef* record_methods();
PyMethodDef* store_methods();

}  // namespace marlune::python
