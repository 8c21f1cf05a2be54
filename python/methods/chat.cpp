// Rows of Client's chat session, chat message, chat stream and completion
// methods. Each body is one core call (which carries the token step and its
// one refresh where the route allows it), its error mapped with the row's
// context text, its value made into the row's Python result. Two differ:
// chat_message_stream answers with a receiver over the stream's events, and
// raw_completion_stream_with_progress hands each token to a Python callback
// while the completion still runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "chat/completions.hpp"
#include "chat/records.hpp"
#include "client/client.hpp"
#include "client_access.hpp"
#include "convert/convert.hpp"
#include "convert/dict_builder.hpp"
#include "methods/async_methods.hpp"
#include "methods/outcomes.hpp"
#include "methods/params.hpp"
#include "net/channel.hpp"
#include "net/runtime.hpp"
#include "py/methods.hpp"
#include "websocket_access.hpp"

namespace marlune::python {

using client::Client;
using py::Ref;
using namespace py::kind;

namespace {

// ---------------------------------------------------------------------------
// Results

// A reply that becomes its dict on the loop thread.
template <class T, py::Result<Ref> (*Convert)(const T&)>
Outcome dict_result(T value) {
  // The reply is moved into the lambda and converted only when the Outcome is run. release() hands
  // the new dict's reference to the caller; nullptr leaves the conversion's Python error pending,
  // to be raised in its place.
  return Outcome([value = std::move(value)]() -> PyObject* {
    auto dict = Convert(value);
    return dict ? dict->release() : nullptr;
  });
}

// The dict keeps insertion order: "session" first (the record as a dict), then "message_count".
py::Result<Ref> session_to_dict(const chat::ChatSessionResponse& reply) {
  return OrderedDict().put("session", record_to_dict(reply.session)).number("message_count", reply.message_count).take();
}

// The three counters become ints. A missing summary_message_id becomes None, and already_compact
// becomes one of the shared True and False objects, borrowed with a new reference.
py::Result<Ref> compaction_to_dict(const chat::CompactChatResponse& reply) {
  const auto& id = reply.summary_message_id;
  return OrderedDict()
      .number("folded", reply.folded)
      .number("kept_recent", reply.kept_recent)
      .number("summary_chars", reply.summary_chars)
      .put("summary_message_id", id ? py::new_str(*id) : Ref::borrow(Py_None))
      .put("already_compact", Ref::borrow(reply.already_compact ? Py_True : Py_False))
      .take();
}

// Each completion form answers the same one-key dict, {"content": text}, whichever core call
// produced it.
py::Result<Ref> completion_to_dict(const chat::RawCompletionResponse& reply) {
  return OrderedDict().text("content", reply.content).take();
}

// Each constant is a function pointer that fixes a reply type together with its converter. A row
// passes one as `make` to reply or as `Make` to on_message, so its argument type must match the
// value that row's core call yields.
constexpr auto chat_reply = &dict_result<chat::ChatResponse, &chat_response_to_dict>;
constexpr auto session_reply = &dict_result<chat::ChatSessionResponse, &session_to_dict>;
constexpr auto sessions_reply = &dict_result<chat::ListSessionsResponse, &list_sessions_response_to_dict>;
constexpr auto messages_reply = &dict_result<chat::GetMessagesResponse, &get_messages_response_to_dict>;
constexpr auto compaction_reply = &dict_result<chat::CompactChatResponse, &compaction_to_dict>;
constexpr auto completion_reply = &dict_result<chat::RawCompletionResponse, &completion_to_dict>;

// The server's answer is not the caller's business here (an edited or
// forgotten message comes back whole): the method answers None.
template <class T>
Outcome none_reply(T) {
  // The value is dropped unconverted, so no Python object is built for it.
  return Outcome::none();
}

// ---------------------------------------------------------------------------
// The frame

// `call(client)` starts the core request; the body owns the client, so the
// request may refer to it while it runs.
template <class Call, class Make>
Body reply(std::string_view context, Client client, Call call, Make make) {
  // The lambda receives a reference to this frame's own Client, which stays alive until the
  // coroutine ends. Each lambda is marked mutable so that it can move its captured arguments into
  // the core call, which it is invoked for exactly once.
  auto answer = co_await call(client);
  // For example, with the context "Get session failed" and a non-rate-limit error, this gives
  // RuntimeError("Get session failed: " followed by the error text). A rate-limit error gives
  // RateLimitError carrying the retry-after seconds instead.
  if (!answer) co_return failed(context, answer.error());
  co_return make(std::move(*answer));
}

// ---------------------------------------------------------------------------
// Sessions

using CollectionPair = std::tuple<std::string, std::vector<std::string>>;

// Each (name, field names) pair as a collection searched on those fields,
// with no search options of its own.
std::vector<chat::CollectionConfig> collection_configs(std::vector<CollectionPair> pairs) {
  // A collection with an empty field list still becomes a config with no fields, and an empty list
  // gives no configs; neither case is refused here.
  std::vector<chat::CollectionConfig> configs;
  configs.reserve(pairs.size());
  for (auto& [name, fields] : pairs) {
    chat::CollectionConfig config{.collection_name = std::move(name)};
    config.fields.reserve(fields.size());
    // For example, ("docs", ["title", "body"]) becomes one config named "docs" whose two
    // FieldSearchOptions carry only field_name; every other option keeps its default.
    for (auto& field : fields) config.fields.push_back(chat::FieldSearchOptions{.field_name = std::move(field)});
    configs.push_back(std::move(config));
  }
  return configs;
}

Body create_chat_session(std::string_view context, Client client, std::vector<CollectionPair> collections,
                         std::string llm_provider, std::optional<std::string> llm_model,
                         std::optional<std::string> system_prompt, std::optional<std::uint64_t> max_context_messages,
                         std::optional<bool> bypass_ripple, std::optional<std::int32_t> max_tokens,
                         std::optional<float> temperature, std::optional<std::string> agent_id) {
  // Designated initializers must follow the members' declaration order, and any member left
  // unnamed, such as parent_id here, takes its default. Each None argument arrives as an empty
  // optional.
  chat::CreateChatSessionRequest request{.collections = collection_configs(std::move(collections)),
                                         .llm_provider = std::move(llm_provider),
                                         .llm_model = std::move(llm_model),
                                         .system_prompt = std::move(system_prompt),
                                         .agent_id = std::move(agent_id),
                                         .bypass_ripple = bypass_ripple,
                                         .max_context_messages = max_context_messages,
                                         .max_tokens = max_tokens,
                                         .temperature = temperature};
  // create_chat_session is not itself a coroutine: it builds the request at the call and returns
  // reply's coroutine. reply's parameters, and the lambda that owns the request with them, are
  // moved into that coroutine's frame.
  return reply(
      context, std::move(client),
      [request = std::move(request)](const Client& c) mutable { return c.create_chat_session(std::move(request)); },
      chat_reply);
}

Body branch_chat_session(std::string_view context, Client client, std::string parent_id,
                         std::uint64_t branch_point_idx, std::vector<CollectionPair> collections,
                         std::string llm_provider, std::optional<std::string> llm_model) {
  // This uses the same request type as creation, with parent_id and branch_point_idx set. The
  // system prompt, token limit, temperature and agent stay at their defaults because this row has
  // no parameters for them.
  chat::CreateChatSessionRequest request{.collections = collection_configs(std::move(collections)),
                                         .llm_provider = std::move(llm_provider),
                                         .llm_model = std::move(llm_model),
                                         .parent_id = std::move(parent_id),
                                         .branch_point_idx = branch_point_idx};
  return reply(
      context, std::move(client),
      [request = std::move(request)](const Client& c) mutable { return c.branch_chat_session(std::move(request)); },
      chat_reply);
}

Body list_chat_sessions(std::string_view context, Client client, std::optional<std::uint64_t> limit,
                        std::optional<std::uint64_t> skip, std::optional<std::string> sort) {
  // [=] copies the two optional counts into the lambda, and sort is moved in separately so that it
  // is not copied.
  return reply(
      context, std::move(client),
      [=, sort = std::move(sort)](const Client& c) mutable { return c.list_chat_sessions(limit, skip, std::move(sort)); },
      sessions_reply);
}

Body get_chat_session(std::string_view context, Client client, std::string chat_id) {
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id)](const Client& c) mutable { return c.get_chat_session(std::move(chat_id)); },
      session_reply);
}

Body update_chat_session(std::string_view context, Client client, std::string chat_id,
                         std::optional<std::string> system_prompt, std::optional<std::string> llm_model,
                         std::optional<std::string> title, std::optional<std::uint64_t> max_context_messages,
                         std::optional<bool> bypass_ripple) {
  // A None argument stays an empty optional in the request, so that setting is left for the server
  // to keep as it is.
  chat::UpdateSessionRequest request{.system_prompt = std::move(system_prompt),
                                     .llm_model = std::move(llm_model),
                                     .max_context_messages = max_context_messages,
                                     .bypass_ripple = bypass_ripple,
                                     .title = std::move(title)};
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), request = std::move(request)](const Client& c) mutable {
        return c.update_chat_session(std::move(chat_id), std::move(request));
      },
      session_reply);
}

// The strategy is checked when the call is awaited, before any token or
// request: an unknown name never reaches the server.
Body merge_chat_sessions(std::string_view context, Client client, std::vector<std::string> source_chat_ids,
                         std::string target_chat_id, std::string merge_strategy_name,
                         std::optional<bool> bypass_ripple) {
  // This coroutine checks the name itself rather than going through reply, because it needs a step
  // before the core call. For example, "Alphabetical" gives RuntimeError("Invalid merge strategy:
  // Alphabetical. Valid options: ..."), with no context prefix, since it does not pass through
  // failed.
  const auto strategy = chat::merge_strategy_named(merge_strategy_name);
  if (!strategy)
    co_return Outcome(ErrorValue::runtime("Invalid merge strategy: " + merge_strategy_name +
                                          ". Valid options: Chronological, Summarized, LatestOnly, Interleaved"));
  // The aggregate is filled by position, so the argument order here has to follow
  // MergeSessionsRequest's member order.
  chat::MergeSessionsRequest request{std::move(source_chat_ids), std::move(target_chat_id), *strategy, bypass_ripple};
  auto merged = co_await client.merge_chat_sessions(std::move(request));
  if (!merged) co_return failed(context, merged.error());
  co_return session_reply(std::move(*merged));
}

// The Unit the core call yields is discarded by none_reply, so the awaitable answers None.
Body delete_chat_session(std::string_view context, Client client, std::string chat_id) {
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id)](const Client& c) mutable { return c.delete_chat_session(std::move(chat_id)); },
      none_reply<client::Unit>);
}

Body compact_chat(std::string_view context, Client client, std::string chat_id,
                  std::optional<std::uint64_t> keep_recent) {
  // keep_recent is an optional number and is copied into the lambda; None reaches compact_chat as
  // an empty optional.
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), keep_recent](const Client& c) mutable {
        return c.compact_chat(std::move(chat_id), keep_recent);
      },
      compaction_reply);
}

// ---------------------------------------------------------------------------
// Messages

// The request of chat_message and chat_message_stream; the attachments are
// read at the call, after every argument has been extracted.
py::Result<chat::ChatMessageRequest> message_request(std::string message, std::optional<bool> bypass_ripple,
                                                     std::optional<bool> force_summarize,
                                                     std::optional<std::uint32_t> max_iterations,
                                                     const Ref& attachments) {
  // This runs during the method call with the GIL held. If the attachments object cannot be read,
  // the call raises at once and no request is built.
  auto read = py_to_attachments(attachments.get());
  if (!read) return py::raised();
  return chat::ChatMessageRequest{.message = std::move(message),
                                  .bypass_ripple = bypass_ripple,
                                  .force_summarize = force_summarize,
                                  .max_iterations = max_iterations,
                                  .attachments = std::move(*read)};
}

// This returns py::Result<Body> only because reading the attachments can fail; every other
// argument has already been matched and extracted by the row.
py::Result<Body> chat_message(std::string_view context, Client client, std::string chat_id, std::string message,
                             std::optional<bool> bypass_ripple, std::optional<bool> force_summarize,
                             std::optional<std::uint32_t> max_iterations, Ref attachments) {
  auto request = message_request(std::move(message), bypass_ripple, force_summarize, max_iterations, attachments);
  if (!request) return py::raised();
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), request = std::move(*request)](const Client& c) mutable {
        return c.chat_message(std::move(chat_id), std::move(request));
      },
      chat_reply);
}

// limit, skip and sort are passed through unchanged, and None stays an empty optional for the core
// call.
Body get_chat_session_messages(std::string_view context, Client client, std::string chat_id,
                               std::optional<std::uint64_t> limit, std::optional<std::uint64_t> skip,
                               std::optional<std::string> sort) {
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), limit, skip, sort = std::move(sort)](const Client& c) mutable {
        return c.get_chat_session_messages(std::move(chat_id), limit, skip, std::move(sort));
      },
      messages_reply);
}

// The rows on one message of a session differ only in the core call and the
// result: `Op` is the member of Client that serves the row.
template <auto Op, auto Make>
Body on_message(std::string_view context, Client client, std::string chat_id, std::string message_id) {
  // `(c.*Op)` calls the member through a const Client&, so Op must be a const member of Client.
  // Make must accept that member's result type.
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), message_id = std::move(message_id)](const Client& c) mutable {
        return (c.*Op)(std::move(chat_id), std::move(message_id));
      },
      Make);
}

Body update_chat_message(std::string_view context, Client client, std::string chat_id, std::string message_id,
                         std::string content) {
  // The updated record the server returns is dropped, so the method answers None.
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), message_id = std::move(message_id),
       content = std::move(content)](const Client& c) mutable {
        return c.update_chat_message(std::move(chat_id), std::move(message_id), std::move(content));
      },
      none_reply<types::Record>);
}

Body toggle_forgotten_message(std::string_view context, Client client, std::string chat_id, std::string message_id,
                              bool forgotten) {
  // forgotten is copied as the bool the caller passed; the server's reply record is dropped.
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), message_id = std::move(message_id), forgotten](const Client& c) mutable {
        return c.toggle_forgotten_message(std::move(chat_id), std::move(message_id), forgotten);
      },
      none_reply<types::Record>);
}

// ---------------------------------------------------------------------------
// Streams and completions

// The receiver's channel is the reader's own: its last copy closing it is
// how a dropped receiver tells the reader to stop.
Outcome stream_reply(Client::ChatEventChannel events) {
  // The channel is moved, not copied, so that the receiver holds the reader's copy and no other
  // copy stays alive here.
  return ChatStreamReceiverClass::result(websocket::StreamReceiver<chat::ChatStreamEvent>::adopt(std::move(events)));
}

// This builds the same request as chat_message, but the core call yields an event channel, and
// stream_reply turns that channel into a ChatStreamReceiver rather than a dict.
py::Result<Body> chat_message_stream(std::string_view context, Client client, std::string chat_id,
                                     std::string message, std::optional<bool> bypass_ripple,
                                     std::optional<bool> force_summarize,
                                     std::optional<std::uint32_t> max_iterations, Ref attachments) {
  auto request = message_request(std::move(message), bypass_ripple, force_summarize, max_iterations, attachments);
  if (!request) return py::raised();
  return reply(
      context, std::move(client),
      [chat_id = std::move(chat_id), request = std::move(*request)](const Client& c) mutable {
        return c.chat_message_stream(std::move(chat_id), std::move(request));
      },
      stream_reply);
}

chat::RawCompletionRequest completion_request(std::string system_prompt, std::string message,
                                              std::optional<std::string> provider, std::optional<std::string> model,
                                              std::optional<std::int32_t> max_tokens) {
  // The aggregate is filled by position, so this order must match RawCompletionRequest's member
  // order.
  return chat::RawCompletionRequest{std::move(system_prompt), std::move(message), std::move(provider),
                                    std::move(model), max_tokens};
}

// raw_completion and raw_completion_stream: `Op` is the member that serves the row.
template <auto Op>
Body completion(std::string_view context, Client client, std::string system_prompt, std::string message,
                std::optional<std::string> provider, std::optional<std::string> model,
                std::optional<std::int32_t> max_tokens) {
  // The request is built at the call, while the arguments are still at hand, and moved into the
  // lambda. Both raw_completion and raw_completion_stream share completion_reply.
  return reply(
      context, std::move(client),
      [request = completion_request(std::move(system_prompt), std::move(message), std::move(provider),
                                    std::move(model), max_tokens)](const Client& c) mutable {
        return (c.*Op)(std::move(request));
      },
      completion_reply);
}

// --- the progress form

using CompletionOutcome = client::Result<chat::RawCompletionResponse>;

// This is a task of its own so that it can be spawned apart from the body. It owns its own Client
// and request, and its copy of the token channel feeds the same channel the body reads.
client::Task<chat::RawCompletionResponse> stream_completion(Client client, chat::RawCompletionRequest request,
                                                            Client::TokenChannel tokens) {
  co_return co_await client.raw_completion_stream_with_progress(std::move(request), std::move(tokens));
}

// The completion task lives no longer than the body that relays its tokens:
// a cancelled call stops the streaming at once instead of reading the
// server's answer to its end for nobody.
class TaskStopper {
 public:
  // Deleting copying also suppresses the implicit move, so exactly one stopper owns the handle and
  // cancels it once.
  explicit TaskStopper(net::CancelHandle task) : task_(std::move(task)) {}
  TaskStopper(const TaskStopper&) = delete;
  TaskStopper& operator=(const TaskStopper&) = delete;
  ~TaskStopper() { task_.cancel(); }  // a no-op once the task has finished

 private:
  net::CancelHandle task_;
};

// One token to the callback, with the GIL held. Whatever the callback
// raises (a callback that is not callable included) is dropped: a token the
// program could not take must not end the completion.
void relay_token(PyObject* on_token, const std::string& token) {
  // If the token cannot become a Python str, the callback is skipped for this token; the error is
  // cleared below like any other.
  if (auto text = py::new_str(token)) {
    PyObject* returned = PyObject_CallOneArg(on_token, text->get());
    // Py_XDECREF accepts nullptr, which is what a call that raised returns.
    Py_XDECREF(returned);
  }
  // PyErr_Clear drops the error from either step, so no exception is left pending when the GIL
  // section ends.
  PyErr_Clear();
  py::release_pending();
}

Body progress_body(std::string_view context, Client client, chat::RawCompletionRequest request, HeldObject on_token,
                   std::shared_ptr<FutureWatch> watch) {
  // The task gets a copy of this channel, and the loop below reads from the same channel.
  Client::TokenChannel tokens(Client::kProgressCapacity);
  auto [done, outcome] = net::oneshot<net::Result<CompletionOutcome>>();
  // The completion handler closes the channel before it sends the result, so the loop's Closed
  // break is always followed by a result that is already sent or about to be.
  TaskStopper stopper(net::spawn(stream_completion(std::move(client), std::move(request), tokens),
                                 [tokens, done = std::move(done)](net::Result<CompletionOutcome> result) mutable {
                                   // A task that never ran has not closed the channel itself.
                                   tokens.close();
                                   done.send(std::move(result));
                                 }));

  // Every token reaches the callback, in order and one call at a time, before
  // the result: the channel closes only once the completion has returned.
  for (;;) {
    // A receive that fails for any reason other than Closed is taken as the body's cancellation,
    // and it answers None.
    auto token = co_await tokens.receive();
    if (!token) {
      if (token.error().kind != net::ErrorKind::Closed) co_return Outcome::none();  // cancelled
      break;
    }
    // The flag is captured by reference because the relay runs elsewhere under the GIL; the
    // coroutine is suspended at the await until the relay has finished, so the flag is still
    // alive.
    bool cancelled = false;
    // Named, not a temporary of the await: g++ 12 may destroy those twice.
    std::move_only_function<void()> relay = [&] {
      // The future says at once what the body would hear only at its next wait.
      if (watch->done()) {
        cancelled = true;
        return;
      }
      relay_token(on_token.get(), *token);
    };
    // `ran` is false when the relay was not run at all. In that case, and when the watched future
    // was already done, no token is delivered and the loop ends.
    const bool ran = co_await with_gil(std::move(relay));
    if (!ran || cancelled) co_return Outcome::none();  // nobody is left to deliver to
  }

  // Reaching here means the channel closed normally, so the handler has already sent or is sending
  // the task's result.
  auto result = co_await outcome.receive();
  // This layer failing means the oneshot delivered nothing, so the text comes from the receive
  // error.
  if (!result) co_return Outcome(ErrorValue::runtime("Task join failed: " + result.error().message));
  // The task ended without a client result, for example because it was cancelled, so the join
  // error's message is used.
  if (!*result) co_return Outcome(ErrorValue::runtime("Task join failed: " + result->error().message));
  CompletionOutcome& completed = **result;
  // Only a completed core call is mapped with the row's context, in the same way as the other
  // rows.
  if (!completed) co_return failed(context, completed.error());
  co_return completion_reply(std::move(*completed));
}

// on_token is taken as it is: a callback that cannot be called fails each
// call quietly, as one that raises does.
WatchedBody raw_completion_stream_with_progress(std::string_view context, Client client, std::string system_prompt,
                                                std::string message, Ref on_token,
                                                std::optional<std::string> provider,
                                                std::optional<std::string> model,
                                                std::optional<std::int32_t> max_tokens) {
  // The watch is shared: start_watched receives it with the body, and the body's relay polls
  // watch->done() before each token.
  auto watch = std::make_shared<FutureWatch>();
  // Everything is built at the call, including the request and the held callback. on_token is not
  // checked here, so a value that is not callable fails quietly on each token.
  return WatchedBody{progress_body(context, std::move(client),
                                   completion_request(std::move(system_prompt), std::move(message), std::move(provider),
                                                      std::move(model), max_tokens),
                                   HeldObject(std::move(on_token)), watch),
                     watch};
}

// ---------------------------------------------------------------------------
// The method table

constexpr auto chat_id = py::param<Text>("chat_id");
// Each parameter constant can be shared by several rows. Its position in a row sets both the
// Python argument order and the position of its value in the body's arguments, after context and
// client.
constexpr auto message_id = py::param<Text>("message_id");
constexpr auto collections = py::param<ListOf<TupleOf<Text, ListOf<Text>>>>("collections");
constexpr auto llm_provider = py::param<Text>("llm_provider");
constexpr auto llm_model = py::param<Optional<Text>>("llm_model");
constexpr auto limit = py::param<Optional<Unsigned>>("limit");
constexpr auto skip = py::param<Optional<Unsigned>>("skip");
constexpr auto sort = py::param<Optional<Text>>("sort");
constexpr auto max_context_messages = py::param<Optional<Unsigned>>("max_context_messages");
// Taken from row_params so that this row family and the batch rows spell the flag the same way.
constexpr auto bypass_ripple = row_params::bypass_ripple;
constexpr auto system_prompt = py::param<Text>("system_prompt");
constexpr auto message = py::param<Text>("message");

// The message parameters of chat_message and chat_message_stream, in order.
constexpr auto force_summarize = py::param<Optional<Flag>>("force_summarize");
// SmallUnsigned matches the body's std::optional<std::uint32_t>, and a value outside that type is
// left to extraction to refuse.
constexpr auto max_iterations = py::param<Optional<SmallUnsigned>>("max_iterations");
// defaults_to_none lets a caller leave out attachments, and the body then receives None as the
// Ref.
constexpr auto attachments = py::param<Object>("attachments", py::defaults_to_none);

// The completion overrides: optional in raw_completion, to be passed (None
// allowed) in the streamed forms.
constexpr auto provider = py::param<Optional<Text>>("provider");
constexpr auto model = py::param<Optional<Text>>("model");
constexpr auto max_tokens = py::param<Optional<SmallSigned>>("max_tokens");
// The body's signature is the same as raw_completion's; only the Python side differs, because
// these three must be passed even when they are None.
constexpr auto provider_given = py::param<Optional<Text>>("provider", py::required);
constexpr auto model_given = py::param<Optional<Text>>("model", py::required);
constexpr auto max_tokens_given = py::param<Optional<SmallSigned>>("max_tokens", py::required);

// The extracted values are forwarded to the body by position, so each row's parameter list must
// match its body's parameters, type for type, after context and client. A mismatch is caught when
// launch is instantiated.
constexpr auto methods = std::tuple{
    // Sessions
    async_method<ClientOwner>(
        "create_chat_session", "Create session failed",
        "Create a new chat session\n\ncollections is a list of (collection name, [field names]) tuples the session "
        "draws its context from. Returns a dict with chat_id, message_id, responses, execution_time_ms and, when the "
        "server sends it, token_usage.",
        &create_chat_session, collections, llm_provider, llm_model, py::param<Optional<Text>>("system_prompt"),
        max_context_messages, bypass_ripple, py::param<Optional<SmallSigned>>("max_tokens"),
        py::param<Optional<SinglePrecision>>("temperature"), py::param<Optional<Text>>("agent_id")),
    async_method<ClientOwner>(
        "branch_chat_session", "Branch session failed",
        "Branch a chat session\n\nThe new session starts from the parent's history up to branch_point_idx. Returns "
        "the same dict as create_chat_session.",
        &branch_chat_session, py::param<Text>("parent_id"), py::param<Unsigned>("branch_point_idx"), collections,
        llm_provider, llm_model),
    async_method<ClientOwner>(
        "list_chat_sessions", "List sessions failed",
        "List all chat sessions\n\nReturns a dict with sessions (one dict per session), total and returned.",
        &list_chat_sessions, limit, skip, sort),
    async_method<ClientOwner>("get_chat_session", "Get session failed",
                              "Get a chat session by ID\n\nReturns a dict with session and message_count.",
                              &get_chat_session, chat_id),
    async_method<ClientOwner>(
        "update_chat_session", "Update session failed",
        "Update a chat session\n\nOnly the values given are changed. Returns a dict with session and message_count.",
        &update_chat_session, chat_id, py::param<Optional<Text>>("system_prompt"), llm_model,
        py::param<Optional<Text>>("title"), max_context_messages, bypass_ripple),
    async_method<ClientOwner>(
        "merge_chat_sessions", "Merge sessions failed",
        "Merge multiple chat sessions into one\n\nmerge_strategy is one of Chronological, Summarized, LatestOnly and "
        "Interleaved. Returns a dict with session and message_count.",
        &merge_chat_sessions, py::param<ListOf<Text>>("source_chat_ids"), py::param<Text>("target_chat_id"),
        py::param<Text>("merge_strategy"), bypass_ripple),
    async_method<ClientOwner>("delete_chat_session", "Delete session failed", "Delete a chat session",
                              &delete_chat_session, chat_id),
    async_method<ClientOwner>(
        "compact_chat", "Compact chat failed",
        "Compact a chat session's history on demand.\n\nFolds older messages into one summary message and marks the "
        "folded messages forgotten, so that they stop being replayed. keep_recent is how many of the most recent "
        "messages stay verbatim: None means the session's max_context_messages (or 50), 0 compacts the whole "
        "history. Returns a dict with folded (int), kept_recent (int), summary_chars (int), summary_message_id (str "
        "or None) and already_compact (bool).",
        &compact_chat, chat_id, py::param<Optional<Unsigned>>("keep_recent")),

    // Messages
    async_method<ClientOwner>(
        "chat_message", "Chat message failed",
        "Send a message in an existing chat session.\n\nReturns a dict with chat_id, message_id, responses, "
        "execution_time_ms and, when the server sends it, token_usage.\n\n"
        "attachments: optional list of dicts with \"mime_type\" (for instance \"image/png\") and \"data\" (base64 "
        "text). Files under about 20 MB travel inline; the server routes larger ones through the provider's file "
        "interface.",
        &chat_message, chat_id, message, bypass_ripple, force_summarize, max_iterations, attachments),
    async_method<ClientOwner>(
        "chat_message_stream", "Chat message stream failed",
        "Stream a chat message via SSE (Server-Sent Events).\n\nReturns a ChatStreamReceiver for receiving events "
        "incrementally: each recv() gives the next event as a dict, then None once the stream has ended. attachments "
        "take the same shape as for chat_message.",
        &chat_message_stream, chat_id, message, bypass_ripple, force_summarize, max_iterations, attachments),
    async_method<ClientOwner>(
        "get_chat_session_messages", "Get messages failed",
        "Get messages from a chat session\n\nReturns a dict with messages (one dict per message), total, skip, "
        "returned and, when the server sends it, limit.",
        &get_chat_session_messages, chat_id, limit, skip, sort),
    async_method<ClientOwner>(
        "get_chat_message", "Get chat message failed",
        "Get a specific chat message by ID\n\nArgs:\n    chat_id: The chat session\n    message_id: The message\n\n"
        "Returns:\n    The message record as a dict",
        &on_message<&Client::get_chat_message, &record_result>, chat_id, message_id),
    async_method<ClientOwner>("update_chat_message", "Update message failed", "Update a specific message",
                              &update_chat_message, chat_id, message_id, py::param<Text>("content")),
    async_method<ClientOwner>("delete_chat_message", "Delete message failed", "Delete a specific message",
                              &on_message<&Client::delete_chat_message, &none_reply<client::Unit>>, chat_id,
                              message_id),
    async_method<ClientOwner>(
        "regenerate_chat_message", "Regenerate message failed",
        "Regenerate an AI response message\n\nReturns the regenerated reply, in the same dict as chat_message.",
        &on_message<&Client::regenerate_chat_message, chat_reply>, chat_id, message_id),
    async_method<ClientOwner>(
        "toggle_forgotten_message", "Toggle forgotten failed",
        "Toggle the \"forgotten\" status of a message\n\nA forgotten message stays stored but is no longer replayed "
        "to the model.",
        &toggle_forgotten_message, chat_id, message_id, py::param<Flag>("forgotten")),

    // Completions
    async_method<ClientOwner>(
        "raw_completion", "raw_completion failed",
        "Stateless raw LLM completion \xe2\x80\x94 no session, no history, no RAG.\n\nPasses the system prompt and "
        "the user message verbatim to the language model and returns a dict {\"content\": ...}. provider, model and "
        "max_tokens are optional overrides.",
        &completion<&Client::raw_completion>, system_prompt, message, provider, model, max_tokens),
    async_method<ClientOwner>(
        "raw_completion_stream", "raw_completion_stream failed",
        "Stateless raw LLM completion via SSE streaming.\n\nSame as raw_completion, over Server-Sent Events, which "
        "keeps the connection alive behind reverse proxies that close idle connections before the model answers. "
        "provider and model fall back to the server's defaults when None. Returns a dict {\"content\": ...}.",
        &completion<&Client::raw_completion_stream>, system_prompt, message, provider_given, model_given,
        max_tokens_given),
    async_method<ClientOwner>(
        "raw_completion_stream_with_progress", "raw_completion_stream_with_progress failed",
        "Stateless raw LLM completion via SSE with per-token progress callback.\n\non_token is a callable invoked "
        "with each token string, in order, on a worker thread of the client (not the event loop's thread), never "
        "after the call has been cancelled; what it raises is ignored. Returns a dict {\"content\": ...} once every "
        "token has been handed over.",
        &raw_completion_stream_with_progress, system_prompt, message, py::param<Object>("on_token"), provider_given,
        model_given, max_tokens_given),
};

}  // namespace

// Builds the PyMethodDef array from the nineteen rows above: eight for sessions, eight for
// messages and three for completions.
PyMethodDef* chat_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
