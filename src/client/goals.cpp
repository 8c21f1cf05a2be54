// Goals and their steps, goal templates, tasks, agents and schedules, as one
// table of routes. Every body is the caller's JSON sent unchanged and every
// reply is handed back as the server wrote it: nothing here knows what a goal
// or a task holds, so an operation is fully described by its row.
//
// These calls start, approve, complete and delete things on the server, so a
// request is never repeated by a retry loop; only an expired token leads to
// one more request (the server refused the first, so it did nothing).
#include <algorithm>
#include <array>

#include "client/operation.hpp"

namespace marlune::client {
namespace {

// What a route sends as its body.
enum class Sends : std::uint8_t {
  Nothing,
  Data,     // the caller's data
  Disable,  // {"enabled":false}: pausing a schedule is an update of that one member
  Enable,   // {"enabled":true}
};

struct Route {
  GoalOp op;
  std::string_view name;
  http::Method method;
  // Under the base URL's host. "{id}", "{name}" and "{index}" stand for the
  // operation's text and step index, each one path segment; a route without
  // them is a fixed path.
  std::string_view path;
  Sends sends = Sends::Nothing;
  // The query pair that carries the operation's text, on the fixed routes that take one.
  std::string_view query = {};
};

using enum GoalOp;
using M = http::Method;

constexpr Route kRoutes[] = {
    {GoalCreate, "goal_create", M::Post, "/api/chat/goals", Sends::Data},
    {GoalList, "goal_list", M::Get, "/api/chat/goals"},
    {GoalSearch, "goal_search", M::Get, "/api/chat/goals/search", Sends::Nothing, "q"},
    {GoalGet, "goal_get", M::Get, "/api/chat/goals/{id}"},
    {GoalUpdate, "goal_update", M::Put, "/api/chat/goals/{id}", Sends::Data},
    {GoalDelete, "goal_delete", M::Delete, "/api/chat/goals/{id}"},
    {GoalComplete, "goal_complete", M::Post, "/api/chat/goals/{id}/complete", Sends::Data},
    {GoalApprove, "goal_approve", M::Post, "/api/chat/goals/{id}/approve"},
    {GoalReject, "goal_reject", M::Post, "/api/chat/goals/{id}/reject", Sends::Data},
    {GoalStepStart, "goal_step_start", M::Post, "/api/chat/goals/{id}/steps/{index}/start"},
    {GoalStepComplete, "goal_step_complete", M::Post, "/api/chat/goals/{id}/steps/{index}/complete", Sends::Data},
    {GoalStepFail, "goal_step_fail", M::Post, "/api/chat/goals/{id}/steps/{index}/fail", Sends::Data},
    {GoalTemplateCreate, "goal_template_create", M::Post, "/api/chat/goal-templates", Sends::Data},
    {GoalTemplateList, "goal_template_list", M::Get, "/api/chat/goal-templates"},
    {GoalTemplateGet, "goal_template_get", M::Get, "/api/chat/goal-templates/{id}"},
    {GoalTemplateUpdate, "goal_template_update", M::Put, "/api/chat/goal-templates/{id}", Sends::Data},
    {GoalTemplateDelete, "goal_template_delete", M::Delete, "/api/chat/goal-templates/{id}"},
    {TaskCreate, "task_create", M::Post, "/api/chat/tasks", Sends::Data},
    {TaskList, "task_list", M::Get, "/api/chat/tasks"},
    {TaskDue, "task_due", M::Get, "/api/chat/tasks/due", Sends::Nothing, "now"},
    {TaskGet, "task_get", M::Get, "/api/chat/tasks/{id}"},
    {TaskUpdate, "task_update", M::Put, "/api/chat/tasks/{id}", Sends::Data},
    {TaskDelete, "task_delete", M::Delete, "/api/chat/tasks/{id}"},
    {TaskStart, "task_start", M::Post, "/api/chat/tasks/{id}/start"},
    {TaskPause, "task_pause", M::Post, "/api/chat/tasks/{id}/pause"},
    {TaskResume, "task_resume", M::Post, "/api/chat/tasks/{id}/resume", Sends::Data},
    {TaskSucceed, "task_succeed", M::Post, "/api/chat/tasks/{id}/succeed", Sends::Data},
    {TaskFail, "task_fail", M::Post, "/api/chat/tasks/{id}/fail", Sends::Data},
    {AgentCreate, "agent_create", M::Post, "/api/chat/agents", Sends::Data},
    {AgentList, "agent_list", M::Get, "/api/chat/agents"},
    {AgentGet, "agent_get", M::Get, "/api/chat/agents/{id}"},
    {AgentGetByName, "agent_get_by_name", M::Get, "/api/chat/agents/by-name/{name}"},
    {AgentsByDeployment, "agents_by_deployment", M::Get, "/api/chat/agents/by-deployment/{id}"},
    {AgentUpdate, "agent_update", M::Put, "/api/chat/agents/{id}", Sends::Data},
    {AgentDelete, "agent_delete", M::Delete, "/api/chat/agents/{id}"},
    {CreateSchedule, "create_schedule", M::Post, "/api/schedules", Sends::Data},
    {ListSchedules, "list_schedules", M::Get, "/api/schedules"},
    {GetSchedule, "get_schedule", M::Get, "/api/schedules/{id}"},
    {UpdateSchedule, "update_schedule", M::Put, "/api/schedules/{id}", Sends::Data},
    {DeleteSchedule, "delete_schedule", M::Delete, "/api/schedules/{id}"},
    {PauseSchedule, "pause_schedule", M::Put, "/api/schedules/{id}", Sends::Disable},
    {ResumeSchedule, "resume_schedule", M::Put, "/api/schedules/{id}", Sends::Enable},
};

static_assert(std::size(kRoutes) == kGoalOpCount);
static_assert([] {
  for (std::size_t i = 0; i < std::size(kRoutes); ++i)
    if (static_cast<std::size_t>(kRoutes[i].op) != i) return false;
  return true;
}(), "the routes are listed in the order of GoalOp");

const Route& route_of(GoalOp op) { return kRoutes[static_cast<std::size_t>(op)]; }

constexpr std::string_view kApiPrefix = "/api/";

// The segments of a route's path after "/api/", its placeholders filled in.
std::vector<std::string> segments_of(std::string_view path, const GoalArgs& args) {
  std::vector<std::string> segments;
  std::string_view rest = path.substr(kApiPrefix.size());
  while (!rest.empty()) {
    const auto slash = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, slash);
    if (part == "{index}") segments.push_back(std::to_string(args.step_index));
    else if (part.starts_with('{')) segments.push_back(args.text);
    else segments.emplace_back(part);
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  return segments;
}

Endpoint endpoint_of(const Route& route, const GoalArgs& args) {
  const Answer answer = route.method == M::Delete ? Answer::DeleteOnce : Answer::BareOnce;
  // A fixed route is resolved as an absolute path, so the base URL's own path
  // and query do not reach it; a route with a variable segment goes through
  // the segment builder, which encodes the text as exactly one segment.
  Endpoint e = route.path.find('{') == std::string_view::npos
                   ? endpoint(route.method, route.path, answer)
                   : endpoint(route.method, segments_of(route.path, args), answer);
  if (!route.query.empty()) e.query.emplace_back(route.query, args.text);
  switch (route.sends) {
    case Sends::Nothing: break;
    case Sends::Data: e.body = json::to_string(args.data); break;
    case Sends::Disable: e.body = std::string(R"({"enabled":false})"); break;
    case Sends::Enable: e.body = std::string(R"({"enabled":true})"); break;
  }
  return e;
}

}  // namespace

std::string_view goal_op_name(GoalOp op) { return route_of(op).name; }

Task<json::Value> goal_request(const Client& client, GoalOp op, GoalArgs args) {
  const Endpoint e = endpoint_of(route_of(op), args);
  if (e.answer == Answer::DeleteOnce) {
    auto done = co_await client.execute_with_token_refresh<Unit>(
        [&](const std::string& token) { return attempt<Unit>(client.http(), e, token); });
    if (!done) co_return error::fail(std::move(done.error()));
    co_return json::Value();
  }
  co_return co_await client.execute_with_token_refresh<json::Value>(
      [&](const std::string& token) { return attempt<json::Value>(client.http(), e, token); });
}

}  // namespace marlune::client
