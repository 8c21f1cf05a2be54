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

// Rows of Client's awaitable methods kept in files of their own, one per
// family of the core client (methods/<family>.cpp).
PyMethodDef* record_methods();       // records and reads
PyMethodDef* batch_methods();        // batches
PyMethodDef* collection_methods();   // collections and schemas
PyMethodDef* search_methods();       // search
PyMethodDef* health_methods();       // health
PyMethodDef* kv_methods();           // the key-value store
PyMethodDef* transaction_methods();  // transactions
PyMethodDef* goal_methods();         // goals, goal templates, tasks, agents, schedules
PyMethodDef* subscription_methods();  // subscribe_sse
PyMethodDef* chat_methods();          // chat sessions, messages, chat streams, completions
PyMethodDef* function_methods();     // stored scripts and user functions
PyMethodDef* chat_tool_methods();    // chat tools, models and embeddings

}  // namespace marlune::python
