// Chat sessions, their messages and compaction under /api/chat, as one table
// of routes run by the operation frame. JSON both ways, whatever the client's
// body format: none of these records has another form.
//
// Reads, edits and deletes are refreshed after an expired token and retried
// on 429/503 like the data operations. Posting a message is not: the server
// has the model answer it, so a repeat would cost a second answer, and its
// reply handler turns every failure into a final Error::Api.
#include <algorithm>

#include "chat/records.hpp"
#include "client/operation.hpp"

namespace marlune::client {
namespace {

enum class ChatRoute : std::uint8_t {
  CreateSession, BranchSession, ListSessions, GetSession, UpdateSession, DeleteSession, MergeSessions,
  PostMessage, ListMessages, GetMessage, UpdateMessage, DeleteMessage, RegenerateMessage, ToggleForgotten,
  Compact,
};

struct Row {
  ChatRoute route;
  http::Method method;
  // Under the base URL's host. "{chat}" and "{message}" stand for the ids,
  // each one path segment; a route without them is a fixed path.
  std::string_view path;
  Answer answer;
};

using enum ChatRoute;
using M = http::Method;

constexpr Row kRows[] = {
    {CreateSession, M::Post, "/api/chat", Answer::Json},
    {BranchSession, M::Post, "/api/chat/branch", Answer::Json},
    {ListSessions, M::Get, "/api/chat", Answer::Json},
    {GetSession, M::Get, "/api/chat/{chat}", Answer::Json},
    {UpdateSession, M::Put, "/api/chat/{chat}", Answer::Json},
    {DeleteSession, M::Delete, "/api/chat/{chat}", Answer::StatusOnly},
    {MergeSessions, M::Post, "/api/chat/merge", Answer::Json},
    {PostMessage, M::Post, "/api/chat/{chat}/messages", Answer::ChatReply},
    {ListMessages, M::Get, "/api/chat/{chat}/messages", Answer::Json},
    {GetMessage, M::Get, "/api/chat/{chat}/messages/{message}", Answer::Json},
    {UpdateMessage, M::Put, "/api/chat/{chat}/messages/{message}", Answer::Json},
    {DeleteMessage, M::Delete, "/api/chat/{chat}/messages/{message}", Answer::StatusOnly},
    {RegenerateMessage, M::Post, "/api/chat/{chat}/messages/{message}/regenerate", Answer::Json},
    {ToggleForgotten, M::Patch, "/api/chat/{chat}/messages/{message}/forgotten", Answer::Json},
    {Compact, M::Post, "/api/chat/{chat}/compact", Answer::Json},
};

static_assert([] {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<std::size_t>(kRows[i].route) != i) return false;
  return true;
}(), "the rows are listed in the order of ChatRoute");

constexpr std::string_view kApiPrefix = "/api/";

// The route's endpoint with its ids in place. A fixed route is resolved as an
// absolute path, so the base URL's own path and query do not reach it; a route
// with an id goes through the segment builder, which keeps each id inside one
// segment and refuses "", "." and "..", which would address another route.
Endpoint route(ChatRoute which, std::string chat_id = {}, std::string message_id = {}) {
  const Row& row = kRows[static_cast<std::size_t>(which)];
  if (row.path.find('{') == std::string_view::npos) return endpoint(row.method, row.path, row.answer);
  std::vector<std::string> segments;
  std::string_view rest = row.path.substr(kApiPrefix.size());
  while (!rest.empty()) {
    const auto slash = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, slash);
    if (part == "{chat}") segments.push_back(std::move(chat_id));
    else if (part == "{message}") segments.push_back(std::move(message_id));
    else segments.emplace_back(part);
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  return endpoint(row.method, std::move(segments), row.answer);
}

template <class B>
Endpoint with_body(Endpoint e, const http::HttpClient& http, const B& body) {
  set_body(e, http, body);
  return e;
}

// The page of a listing: always a query part, then each given pair in this
// order (a 0 is sent, not left out).
Endpoint paged(Endpoint e, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> skip,
               std::optional<std::string> sort) {
  e.always_query = true;
  if (limit) e.query.emplace_back("limit", std::to_string(*limit));
  if (skip) e.query.emplace_back("skip", std::to_string(*skip));
  add_text(e, "sort", sort);
  return e;
}

}  // namespace

// Each operation names its endpoint before awaiting it: g++ 12 destroys a
// temporary made inside a co_await expression twice.

// Sessions.

Task<chat::ChatResponse> Client::create_chat_session(chat::CreateChatSessionRequest request) const {
  Endpoint e = with_body(route(CreateSession), *http_, request);
  co_return co_await perform<chat::ChatResponse>(std::move(e));
}

Task<chat::ChatResponse> Client::branch_chat_session(chat::CreateChatSessionRequest request) const {
  Endpoint e = with_body(route(BranchSession), *http_, request);
  co_return co_await perform<chat::ChatResponse>(std::move(e));
}

Task<chat::ListSessionsResponse> Client::list_chat_sessions(std::optional<std::uint64_t> limit,
                                                            std::optional<std::uint64_t> skip,
                                                            std::optional<std::string> sort) const {
  Endpoint e = paged(route(ListSessions), limit, skip, std::move(sort));
  co_return co_await perform<chat::ListSessionsResponse>(std::move(e));
}

Task<chat::ChatSessionResponse> Client::get_chat_session(std::string chat_id) const {
  Endpoint e = route(GetSession, std::move(chat_id));
  co_return co_await perform<chat::ChatSessionResponse>(std::move(e));
}

Task<chat::ChatSessionResponse> Client::update_chat_session(std::string chat_id,
                                                           chat::UpdateSessionRequest request) const {
  Endpoint e = with_body(route(UpdateSession, std::move(chat_id)), *http_, request);
  co_return co_await perform<chat::ChatSessionResponse>(std::move(e));
}

Task<Unit> Client::delete_chat_session(std::string chat_id) const {
  Endpoint e = route(DeleteSession, std::move(chat_id));
  co_return co_await perform<Unit>(std::move(e));
}

Task<chat::ChatSessionResponse> Client::merge_chat_sessions(chat::MergeSessionsRequest request) const {
  Endpoint e = with_body(route(MergeSessions), *http_, request);
  co_return co_await perform<chat::ChatSessionResponse>(std::move(e));
}

// Messages.

Task<chat::ChatResponse> Client::chat_message(std::string chat_id, chat::ChatMessageRequest request) const {
  Endpoint e = with_body(route(PostMessage, std::move(chat_id)), *http_, request);
  co_return co_await perform<chat::ChatResponse>(std::move(e));
}

Task<chat::GetMessagesResponse> Client::get_chat_session_messages(std::string chat_id,
                                                                  std::optional<std::uint64_t> limit,
                                                                  std::optional<std::uint64_t> skip,
                                                                  std::optional<std::string> sort) const {
  Endpoint e = paged(route(ListMessages, std::move(chat_id)), limit, skip, std::move(sort));
  co_return co_await perform<chat::GetMessagesResponse>(std::move(e));
}

Task<Record> Client::get_chat_message(std::string chat_id, std::string message_id) const {
  Endpoint e = route(GetMessage, std::move(chat_id), std::move(message_id));
  co_return co_await perform<Record>(std::move(e));
}

Task<Record> Client::update_chat_message(std::string chat_id, std::string message_id, std::string content) const {
  const chat::UpdateMessageRequest body{std::move(content)};
  Endpoint e = with_body(route(UpdateMessage, std::move(chat_id), std::move(message_id)), *http_, body);
  co_return co_await perform<Record>(std::move(e));
}

Task<Unit> Client::delete_chat_message(std::string chat_id, std::string message_id) const {
  Endpoint e = route(DeleteMessage, std::move(chat_id), std::move(message_id));
  co_return co_await perform<Unit>(std::move(e));
}

Task<chat::ChatResponse> Client::regenerate_chat_message(std::string chat_id, std::string message_id) const {
  Endpoint e = route(RegenerateMessage, std::move(chat_id), std::move(message_id));
  co_return co_await perform<chat::ChatResponse>(std::move(e));
}

Task<Record> Client::toggle_forgotten_message(std::string chat_id, std::string message_id, bool forgotten) const {
  const chat::ToggleForgottenRequest body{forgotten};
  Endpoint e = with_body(route(ToggleForgotten, std::move(chat_id), std::move(message_id)), *http_, body);
  co_return co_await perform<Record>(std::move(e));
}

// Compaction.

Task<chat::CompactChatResponse> Client::compact_chat(std::string chat_id,
                                                     std::optional<std::uint64_t> keep_recent) const {
  const chat::CompactChatRequest body{keep_recent};
  Endpoint e = with_body(route(Compact, std::move(chat_id)), *http_, body);
  co_return co_await perform<chat::CompactChatResponse>(std::move(e));
}

}  // namespace marlune::client
