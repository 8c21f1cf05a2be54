// The chat records as Python sees them: the attachments argument read into
// records, and the replies of the chat methods made into dicts whose key
// order is part of the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert.hpp"
#include "convert/dict_builder.hpp"

namespace marlune::python {

using py::Ref;

namespace {

py::Result<Ref> texts_to_list(const std::vector<std::string>& texts) {
  auto list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return py::raised();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = py::new_str(texts[i]);
    if (!text) return py::raised();
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), text->release());
  }
  return list;
}

// A list with one converted item per element, in order.
template <class T, class Convert>
py::Result<Ref> items_to_list(const std::vector<T>& items, Convert convert) {
  auto list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return py::raised();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = convert(items[i]);
    if (!item) return py::raised();
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// A count the server may leave out: its int, or None.
py::Result<Ref> count_or_none(const std::optional<std::uint32_t>& count) {
  if (!count) return Ref::borrow(Py_None);
  return Ref::checked(PyLong_FromUnsignedLong(*count));
}

py::Result<Ref> token_usage_to_dict(const chat::TokenUsage& usage) {
  return OrderedDict()
      .put("prompt_tokens", count_or_none(usage.prompt_tokens))
      .put("completion_tokens", count_or_none(usage.completion_tokens))
      .put("total_tokens", count_or_none(usage.total_tokens))
      .take();
}

py::Result<Ref> session_to_dict(const chat::ChatSession& session) {
  return OrderedDict()
      .text("chat_id", session.chat_id)
      .text("created_at", session.created_at)
      .text("updated_at", session.updated_at)
      .text("llm_provider", session.llm_provider)
      .text("llm_model", session.llm_model)
      .number("message_count", session.message_count)
      .text_if("title", session.title)
      .text_if("system_prompt", session.system_prompt)
      .take();
}

// One text of an attachment dict. The lookup's own error (a key whose hash
// or comparison raises) is the caller's; a missing key and a value of
// another kind have fixed messages.
py::Result<std::string> attachment_text(PyObject* item, const char* key, const char* missing) {
  PyObject* value = PyDict_GetItemWithError(item, py::interned(key));
  if (value == nullptr) {
    if (PyErr_Occurred()) return py::raised();
    return std::unexpected(py::value_error(missing));
  }
  if (!PyUnicode_Check(value)) return std::unexpected(py::not_an_instance(value, "str"));
  auto text = py::utf8(value);
  if (!text) return py::raised();
  return std::string(*text);
}

}  // namespace

py::Result<std::optional<std::vector<chat::Attachment>>> py_to_attachments(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<std::vector<chat::Attachment>>{};
  if (!PyList_Check(value)) return std::unexpected(py::value_error("attachments must be a list of dicts"));
  std::vector<chat::Attachment> attachments;
  // Read by index, the size each round: a key's own __eq__ may shrink the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
    if (!PyDict_Check(item.get())) return std::unexpected(py::value_error("each attachment must be a dict"));
    auto mime_type = attachment_text(item.get(), "mime_type", "attachment missing 'mime_type'");
    if (!mime_type) return py::raised();
    auto data = attachment_text(item.get(), "data", "attachment missing 'data'");
    if (!data) return py::raised();
    attachments.push_back(chat::Attachment{std::move(*mime_type), std::move(*data)});
  }
  return std::optional(std::move(attachments));
}

py::Result<Ref> chat_response_to_dict(const chat::ChatResponse& response) {
  auto dict = OrderedDict()
                  .text("chat_id", response.chat_id)
                  .text("message_id", response.message_id)
                  .put("responses", texts_to_list(response.responses))
                  .number("execution_time_ms", response.execution_time_ms)
                  .take();
  if (!dict || !response.token_usage) return dict;
  auto usage = token_usage_to_dict(*response.token_usage);
  if (!usage || PyDict_SetItemString(dict->get(), "token_usage", usage->get()) < 0) return py::raised();
  return dict;
}

py::Result<Ref> get_messages_response_to_dict(const chat::GetMessagesResponse& page) {
  return OrderedDict()
      .put("messages", items_to_list(page.messages, [](const types::Record& m) { return record_to_dict(m); }))
      .number("total", page.total)
      .number("skip", page.skip)
      .number("returned", page.returned)
      .number_if("limit", page.limit)
      .take();
}

py::Result<Ref> list_sessions_response_to_dict(const chat::ListSessionsResponse& list) {
  return OrderedDict()
      .put("sessions", items_to_list(list.sessions, session_to_dict))
      .number("total", list.total)
      .number("returned", list.returned)
      .take();
}

}  // namespace marlune::python
