// Rows of Client's goal, goal-step, goal-template, task, agent and schedule
// methods. Each is one core route (client/goals.cpp) whose reply comes back as
// the Python form of whatever JSON the server sent (None for the deletes), so
// the rows differ only in their parameters; the bodies below are the few
// shapes those take.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "client/client.hpp"
#include "client_access.hpp"
#include "convert/convert.hpp"
#include "methods/async_methods.hpp"
#include "methods/outcomes.hpp"
#include "methods/params.hpp"
#include "py/methods.hpp"

namespace marlune::python {

using client::GoalArgs;
using client::GoalOp;
using py::Ref;
using namespace py::kind;

namespace {

// Coroutine behind every goal, task, agent and schedule method. It suspends on the core
// goal_request with the chosen op, and the args are moved in so the request owns the text, step
// index and data. A failure becomes the outcome from failed(), labelled with the context passed
// down from the method's row, for example "goal_get failed". A success hands the JSON answer to
// json_result unchanged, so what Python sees is shaped by the server, not by this code. Any
// validation of ids or data beyond parameter parsing is left to the server.
Body reply(std::string_view context, client::Client client, GoalOp op, GoalArgs args) {
  // args is moved rather than copied because a data-bearing GoalArgs may carry a whole converted
  // dict; nothing reads args after this line.
  auto answer = co_await client::goal_request(client, op, std::move(args));
  // Only this branch uses context, so a row's second text shows up to the caller solely when the
  // server or transport reports an error.
  if (!answer) co_return failed(context, answer.error());
  // The answer is moved into the converter; json_result runs only on success, so it never sees a
  // partial or error reply.
  co_return json_result(std::move(*answer));
}

// The data dict as JSON, converted at the call. A value with no JSON form
// raises a TypeError here rather than travel as null: the server would store
// a null the caller never wrote.
py::Result<Body> reply_with(std::string_view context, client::Client client, GoalOp op, GoalArgs args,
                            const Ref& data) {
  // reply_with is a plain function, not a coroutine, so this conversion runs the moment Python
  // calls the method, before any awaitable exists. A bad dict therefore raises straight out of the
  // call instead of surfacing later when the result is awaited.
  auto value = dict_to_json(data.get());
  // dict_to_json has already set the Python exception, so py::raised() only passes that error on;
  // building a new one here would replace the specific TypeError with a vaguer message.
  if (!value) return py::raised();
  // Every caller passes args with no data set, so this assignment is the only source of args.data;
  // text and step_index set by the caller are kept as given.
  args.data = std::move(*value);
  // The returned Body is wrapped in the success side of py::Result, so the caller gets either an
  // awaitable request or the raised conversion error, never both.
  return reply(context, std::move(client), op, std::move(args));
}

// The shapes, by parameter list.
template <GoalOp Op>
Body none(std::string_view context, client::Client client) {
  // Empty GoalArgs: no text, no step index, no data, which suits the list routes whose rows take
  // no parameters at all.
  return reply(context, std::move(client), Op, {});
}
template <GoalOp Op>
Body text(std::string_view context, client::Client client, std::string text) {
  // The one Text parameter always lands in args.text, whatever its Python name; the rows use this
  // shape for an id, a search query, an agent name, a deployment id and the "now" timestamp alike.
  return reply(context, std::move(client), Op, {.text = std::move(text)});
}
template <GoalOp Op>
Body step(std::string_view context, client::Client client, std::string id, std::uint64_t step_index) {
  // The goal id travels in the same text field the other shapes use, with step_index alongside it
  // to select which step of that goal the op acts on.
  return reply(context, std::move(client), Op, {.text = std::move(id), .step_index = step_index});
}
template <GoalOp Op>
py::Result<Body> with_data(std::string_view context, client::Client client, Ref data) {
  // Used by the create rows, where the whole definition is the data dict and no id exists yet.
  return reply_with(context, std::move(client), Op, {}, data);
}
template <GoalOp Op>
py::Result<Body> text_with_data(std::string_view context, client::Client client, std::string id, Ref data) {
  // The id goes in text and the dict in data; update, complete, reject, succeed, fail and resume
  // rows all share this shape and differ only in Op.
  return reply_with(context, std::move(client), Op, {.text = std::move(id)}, data);
}
template <GoalOp Op>
py::Result<Body> step_with_data(std::string_view context, client::Client client, std::string id, std::uint64_t step_index,
                           Ref data) {
  // The fullest shape: goal id, step index and a data dict, used for completing or failing a
  // single step with its result or failure details.
  return reply_with(context, std::move(client), Op, {.text = std::move(id), .step_index = step_index}, data);
}

// The shared id parameter from row_params, reused by every row that addresses one object, so the
// Python keyword is the same across goals, templates, tasks, agents and schedules.
constexpr auto id = row_params::id;
// Declared once as a Dict kind, so parameter parsing rejects a non-dict before any body runs and
// dict_to_json is only handed a dict.
constexpr auto data_param = py::param<Dict>("data");
// Parsed as the Unsigned kind, which the step shapes receive as std::uint64_t step_index.
constexpr auto step_index = py::param<Unsigned>("step_index");

// ---------------------------------------------------------------------------
// The method table

using enum GoalOp;

// Each row gives the Python name, the failure context, the docstring, the body, then its
// parameters in the same order as the body's parameters after context and client. Each Op template
// argument is fixed at compile time, which lets one shape function serve many rows. Adding a
// method means adding a GoalOp value, picking the shape that matches its parameter list, and
// listing the params in that order.
constexpr auto methods = std::tuple{
    // Goals
    async_method<ClientOwner>("goal_create", "goal_create failed",
                              "Create a new goal\n\nArgs:\n    data: Goal definition as a dict\n\nReturns:\n    "
                              "The created goal as a dict",
                              &with_data<GoalCreate>, data_param),
    async_method<ClientOwner>("goal_list", "goal_list failed",
                              "List all goals\n\nReturns:\n    A dict containing the list of goals", &none<GoalList>),
    async_method<ClientOwner>("goal_get", "goal_get failed",
                              "Get a goal by ID\n\nArgs:\n    id: Goal ID\n\nReturns:\n    The goal as a dict",
                              &text<GoalGet>, id),
    async_method<ClientOwner>("goal_update", "goal_update failed",
                              "Update an existing goal\n\nArgs:\n    id: Goal ID\n    data: Fields to update as a "
                              "dict\n\nReturns:\n    The updated goal as a dict",
                              &text_with_data<GoalUpdate>, id, data_param),
    async_method<ClientOwner>("goal_delete", "goal_delete failed", "Delete a goal by ID\n\nArgs:\n    id: Goal ID",
                              &text<GoalDelete>, id),
    async_method<ClientOwner>("goal_search", "goal_search failed",
                              "Search goals by query string\n\nArgs:\n    query: Search text\n\nReturns:\n    The "
                              "matching goals",
                              &text<GoalSearch>, py::param<Text>("query")),
    async_method<ClientOwner>("goal_complete", "goal_complete failed",
                              "Mark a goal as complete\n\nArgs:\n    id: Goal ID\n    data: Completion details as a "
                              "dict\n\nReturns:\n    The completed goal as a dict",
                              &text_with_data<GoalComplete>, id, data_param),
    async_method<ClientOwner>("goal_approve", "goal_approve failed",
                              "Approve a goal\n\nArgs:\n    id: Goal ID\n\nReturns:\n    The approved goal as a dict",
                              &text<GoalApprove>, id),
    async_method<ClientOwner>("goal_reject", "goal_reject failed",
                              "Reject a goal\n\nArgs:\n    id: Goal ID\n    data: Rejection details as a dict (such "
                              "as the reason)\n\nReturns:\n    The rejected goal as a dict",
                              &text_with_data<GoalReject>, id, data_param),
    async_method<ClientOwner>("goal_step_start", "goal_step_start failed",
                              "Start a goal step\n\nArgs:\n    id: Goal ID\n    step_index: Index of the step to "
                              "start\n\nReturns:\n    The goal as a dict",
                              &step<GoalStepStart>, id, step_index),
    async_method<ClientOwner>("goal_step_complete", "goal_step_complete failed",
                              "Complete a goal step\n\nArgs:\n    id: Goal ID\n    step_index: Index of the step to "
                              "complete\n    data: Step result as a dict\n\nReturns:\n    The goal as a dict",
                              &step_with_data<GoalStepComplete>, id, step_index, data_param),
    async_method<ClientOwner>("goal_step_fail", "goal_step_fail failed",
                              "Fail a goal step\n\nArgs:\n    id: Goal ID\n    step_index: Index of the step that "
                              "failed\n    data: Failure details as a dict\n\nReturns:\n    The goal as a dict",
                              &step_with_data<GoalStepFail>, id, step_index, data_param),

    // Goal templates
    async_method<ClientOwner>("goal_template_create", "goal_template_create failed",
                              "Create a new goal template\n\nArgs:\n    data: Template definition as a dict\n\n"
                              "Returns:\n    The created template as a dict",
                              &with_data<GoalTemplateCreate>, data_param),
    async_method<ClientOwner>("goal_template_list", "goal_template_list failed",
                              "List all goal templates\n\nReturns:\n    A dict containing the list of templates",
                              &none<GoalTemplateList>),
    async_method<ClientOwner>("goal_template_get", "goal_template_get failed",
                              "Get a goal template by ID\n\nArgs:\n    id: Template ID\n\nReturns:\n    The template "
                              "as a dict",
                              &text<GoalTemplateGet>, id),
    async_method<ClientOwner>("goal_template_update", "goal_template_update failed",
                              "Update an existing goal template\n\nArgs:\n    id: Template ID\n    data: Fields to "
                              "update as a dict\n\nReturns:\n    The updated template as a dict",
                              &text_with_data<GoalTemplateUpdate>, id, data_param),
    async_method<ClientOwner>("goal_template_delete", "goal_template_delete failed",
                              "Delete a goal template by ID\n\nArgs:\n    id: Template ID", &text<GoalTemplateDelete>,
                              id),

    // Tasks
    async_method<ClientOwner>("task_create", "task_create failed",
                              "Create a new scheduled task\n\nArgs:\n    data: Task definition as a dict\n\n"
                              "Returns:\n    The created task as a dict",
                              &with_data<TaskCreate>, data_param),
    async_method<ClientOwner>("task_list", "task_list failed",
                              "List all scheduled tasks\n\nReturns:\n    A dict containing the list of tasks",
                              &none<TaskList>),
    async_method<ClientOwner>("task_get", "task_get failed",
                              "Get a task by ID\n\nArgs:\n    id: Task ID\n\nReturns:\n    The task as a dict",
                              &text<TaskGet>, id),
    async_method<ClientOwner>("task_update", "task_update failed",
                              "Update an existing task\n\nArgs:\n    id: Task ID\n    data: Fields to update as a "
                              "dict\n\nReturns:\n    The updated task as a dict",
                              &text_with_data<TaskUpdate>, id, data_param),
    async_method<ClientOwner>("task_delete", "task_delete failed", "Delete a task by ID\n\nArgs:\n    id: Task ID",
                              &text<TaskDelete>, id),
    async_method<ClientOwner>("task_due", "task_due failed",
                              "Get tasks that are due at the given time\n\nArgs:\n    now: ISO 8601 timestamp "
                              "string\n\nReturns:\n    The tasks due at that time",
                              &text<TaskDue>, py::param<Text>("now")),
    async_method<ClientOwner>("task_start", "task_start failed",
                              "Start a task\n\nArgs:\n    id: Task ID\n\nReturns:\n    The started task as a dict",
                              &text<TaskStart>, id),
    async_method<ClientOwner>("task_succeed", "task_succeed failed",
                              "Mark a task as succeeded\n\nArgs:\n    id: Task ID\n    data: Result details as a "
                              "dict\n\nReturns:\n    The task as a dict",
                              &text_with_data<TaskSucceed>, id, data_param),
    async_method<ClientOwner>("task_fail", "task_fail failed",
                              "Mark a task as failed\n\nArgs:\n    id: Task ID\n    data: Failure details as a "
                              "dict\n\nReturns:\n    The task as a dict",
                              &text_with_data<TaskFail>, id, data_param),
    async_method<ClientOwner>("task_pause", "task_pause failed",
                              "Pause a task\n\nArgs:\n    id: Task ID\n\nReturns:\n    The paused task as a dict",
                              &text<TaskPause>, id),
    async_method<ClientOwner>("task_resume", "task_resume failed",
                              "Resume a paused task\n\nArgs:\n    id: Task ID\n    data: Resume details as a dict\n\n"
                              "Returns:\n    The resumed task as a dict",
                              &text_with_data<TaskResume>, id, data_param),

    // Agents
    async_method<ClientOwner>("agent_create", "agent_create failed",
                              "Create a new agent\n\nArgs:\n    data: Agent definition as a dict\n\nReturns:\n    "
                              "The created agent as a dict",
                              &with_data<AgentCreate>, data_param),
    async_method<ClientOwner>("agent_list", "agent_list failed",
                              "List all agents\n\nReturns:\n    A dict containing the list of agents", &none<AgentList>),
    async_method<ClientOwner>("agent_get", "agent_get failed",
                              "Get an agent by ID\n\nArgs:\n    id: Agent ID\n\nReturns:\n    The agent as a dict",
                              &text<AgentGet>, id),
    async_method<ClientOwner>("agent_get_by_name", "agent_get_by_name failed",
                              "Get an agent by name\n\nArgs:\n    name: Agent name\n\nReturns:\n    The agent as a dict",
                              &text<AgentGetByName>, py::param<Text>("name")),
    async_method<ClientOwner>("agent_update", "agent_update failed",
                              "Update an existing agent\n\nArgs:\n    id: Agent ID\n    data: Fields to update as a "
                              "dict\n\nReturns:\n    The updated agent as a dict",
                              &text_with_data<AgentUpdate>, id, data_param),
    async_method<ClientOwner>("agent_delete", "agent_delete failed", "Delete an agent by ID\n\nArgs:\n    id: Agent ID",
                              &text<AgentDelete>, id),
    async_method<ClientOwner>("agents_by_deployment", "agents_by_deployment failed",
                              "Get agents by deployment ID\n\nArgs:\n    deployment_id: Deployment ID\n\nReturns:\n    "
                              "The agents of that deployment",
                              &text<AgentsByDeployment>, py::param<Text>("deployment_id")),

    // Schedules
    async_method<ClientOwner>("create_schedule", "create_schedule failed",
                              "Create a new schedule\n\nArgs:\n    data: Schedule definition as a dict",
                              &with_data<CreateSchedule>, data_param),
    async_method<ClientOwner>("list_schedules", "list_schedules failed", "List all schedules", &none<ListSchedules>),
    async_method<ClientOwner>("get_schedule", "get_schedule failed",
                              "Get a schedule by ID\n\nArgs:\n    id: Schedule ID", &text<GetSchedule>, id),
    async_method<ClientOwner>("update_schedule", "update_schedule failed",
                              "Update a schedule by ID\n\nArgs:\n    id: Schedule ID\n    data: Fields to update as a "
                              "dict",
                              &text_with_data<UpdateSchedule>, id, data_param),
    async_method<ClientOwner>("delete_schedule", "delete_schedule failed",
                              "Delete a schedule by ID\n\nArgs:\n    id: Schedule ID", &text<DeleteSchedule>, id),
    async_method<ClientOwner>("pause_schedule", "pause_schedule failed",
                              "Pause a schedule\n\nArgs:\n    id: Schedule ID", &text<PauseSchedule>, id),
    async_method<ClientOwner>("resume_schedule", "resume_schedule failed",
                              "Resume a schedule\n\nArgs:\n    id: Schedule ID", &text<ResumeSchedule>, id),
};

}  // namespace

// The only name this file exports: everything above is in the unnamed namespace, so Client reaches
// these methods solely through the PyMethodDef array that method_table builds from the tuple.
PyMethodDef* goal_methods() { return py::method_table<methods>(); }

}  // namespace marlune::python
