"""Chat sessions and their messages, the streamed answer, tools and compaction, in memory.
JSON only.

Sessions are created, branched, listed, read, updated, deleted and merged; each holds
its messages in order. A message sent to a session is answered by the fake model of
chat_model.py, as one reply or as Server-Sent Events (chat_stream.py). A client tool
call pauses the stream until the tool result (or a keepalive) arrives on the session's
tool-result route; the server's own tools run in place. Compaction folds the older
messages into one summary message and marks them forgotten.

Errors are {"code", "message", "error"} (the message twice: the chat answers of the
real server are read by "error"). README.md, "Chat and language models", has it all.
"""

from __future__ import annotations

import asyncio
import functools
import itertools
import re
from dataclasses import dataclass, field

from aiohttp import web

from . import chat_model, chat_stream, core, datastore
from .datastore import now_text
from .querying import compile_filter
from .routes_auth import check_bearer
from .values import DataError, MISSING, bad_request, get_path, is_number, json_bytes, new_id, not_found
from .wire import body

MERGE_STRATEGIES = ("Chronological", "Summarized", "LatestOnly", "Interleaved")
DEFAULT_KEEP_RECENT = 50
SNIPPET_LIMIT = 5
_WORD = re.compile(r"\w+")


class ModelFailure(Exception):
    """The fake model was asked to fail: answered with the provider's status."""

    def __init__(self, failure: dict) -> None:
        super().__init__(failure["message"])
        self.failure = failure


def error_answer(status: int, message: str, *, error: str | None = None, extra: dict | None = None,
                 headers: dict | None = None) -> web.Response:
    # The chat answer is read by "error", the other routes by "message": both say what failed.
    value = {"code": status, "message": message, "error": message if error is None else error, **(extra or {})}
    return web.Response(status=status, body=json_bytes(value), content_type="application/json", headers=headers)


def failure_answer(failure: dict) -> web.Response:
    extra = {k: v for k, v in failure.items() if k not in ("status", "message", "error")}
    headers = {"retry-after": str(failure["retry_after_secs"])} if "retry_after_secs" in failure else None
    return error_answer(failure["status"], failure["message"], error=failure["error"], extra=extra, headers=headers)


def chat_route(handler):
    """401 without a live bearer token; a refused request or a model failure becomes its error answer."""
    @functools.wraps(handler)
    async def wrapped(request: web.Request) -> web.StreamResponse:
        if check_bearer(request) is not None:
            return error_answer(401, "missing, unknown or expired token")
        try:
            return await handler(request)
        except DataError as exc:
            return error_answer(exc.status, exc.message)
        except ModelFailure as exc:
            return failure_answer(exc.failure)
    return wrapped


def ok(value, status: int = 200) -> web.Response:
    return web.Response(status=status, body=json_bytes(value), content_type="application/json")


# --- checking bodies ---------------------------------------------------------------


def _is_count(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _is_text_list(value) -> bool:
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _is_field_list(value) -> bool:
    return isinstance(value, list) and all(
        isinstance(f, dict) and isinstance(f.get("field_name"), str)
        and isinstance(f.get("search_options", {}), dict) for f in value)


def _is_collections(value) -> bool:
    return isinstance(value, list) and all(
        isinstance(c, dict) and isinstance(c.get("collection_name"), str) and _is_field_list(c.get("fields"))
        and isinstance(c.get("search_options", {}), dict) for c in value)


def _is_named_objects(*keys: str):
    return lambda value: isinstance(value, list) and all(
        isinstance(item, dict) and all(isinstance(item.get(k), str) for k in keys) for item in value)


KINDS = {
    "text": (lambda v: isinstance(v, str), "text"),
    "bool": (lambda v: isinstance(v, bool), "true or false"),
    "count": (_is_count, "a non-negative integer"),
    "int": (lambda v: isinstance(v, int) and not isinstance(v, bool), "an integer"),
    "number": (is_number, "a number"),
    "object": (lambda v: isinstance(v, dict), "an object"),
    "any": (lambda v: True, "a JSON value"),
    "texts": (_is_text_list, "a list of texts"),
    "collections": (_is_collections, 'a list of {"collection_name", "fields": [{"field_name"}, ...]}'),
    "tools": (_is_named_objects("name", "description"), 'a list of {"name", "description", "parameters"}'),
    "attachments": (_is_named_objects("mime_type", "data"), 'a list of {"mime_type", "data"}'),
}

# The keys each body may carry, with their kinds; the required ones are named apart.
SESSION_KEYS = {"collections": "collections", "llm_provider": "text", "llm_model": "text", "system_prompt": "text",
                "agent_id": "text", "bypass_ripple": "bool", "parent_id": "text", "branch_point_idx": "count",
                "max_context_messages": "count", "max_tokens": "int", "temperature": "number",
                "tool_config": "object"}
UPDATE_KEYS = {"system_prompt": "text", "llm_model": "text", "collections": "collections",
               "max_context_messages": "count", "bypass_ripple": "bool", "title": "text", "memory": "any"}
MERGE_KEYS = {"source_chat_ids": "texts", "target_chat_id": "text", "merge_strategy": "text", "bypass_ripple": "bool"}
MESSAGE_KEYS = {"message": "text", "bypass_ripple": "bool", "force_summarize": "bool", "max_iterations": "count",
                "tool_config": "object", "llm_model": "text", "client_tools": "tools", "confirm_tools": "texts",
                "exclude_tools": "texts", "attachments": "attachments"}
TOOL_RESULT_KEYS = {"call_id": "text", "success": "bool", "result": "any", "error": "text", "keepalive": "bool"}
EXECUTE_KEYS = {"tool": "text", "params": "any", "chat_id": "text"}


def checked(value, keys: dict, required: tuple[str, ...] = (), what: str = "body") -> dict:
    """The body's known keys, each of its kind; null is refused (the client leaves absent keys out)."""
    if value is None:
        value = {}
    if not isinstance(value, dict):
        raise bad_request(f"{what}: expected a JSON object")
    for key in required:
        if key not in value:
            raise bad_request(f"{what}: missing {key!r}")
    for key, kind in keys.items():
        if key in value:
            test, expected = KINDS[kind]
            if not test(value[key]):
                raise bad_request(f"{what}: {key!r} must be {expected}")
    return {k: v for k, v in value.items() if k in keys}


async def checked_body(request: web.Request, keys: dict, required: tuple[str, ...] = ()) -> dict:
    return checked(await body(request), keys, required)


def query_count(request: web.Request, name: str) -> int | None:
    text = request.query.get(name)
    if text is None:
        return None
    if not text.isdigit():
        raise bad_request(f"query pair {name}: expected a non-negative integer, got {text!r}")
    return int(text)


def sort_order(text: str | None) -> tuple[str, bool] | None:
    """"field", "field asc", "field desc", "-field" or "field:desc": (field, descending)."""
    if text is None or not text.strip():
        return None
    text = text.strip()
    if text.startswith("-"):
        return text[1:], True
    name, _, direction = text.replace(":", " ").partition(" ")
    direction = direction.strip().lower() or "asc"
    if direction not in ("asc", "desc") or not name:
        raise bad_request(f"sort: expected a field, then asc or desc; got {text!r}")
    return name, direction == "desc"


def page(items: list[dict], request: web.Request) -> tuple[list[dict], int, int | None]:
    """Sorted by the query's "sort" (missing values last, ties in stored order), then skip and limit."""
    limit, skip = query_count(request, "limit"), query_count(request, "skip") or 0
    order = sort_order(request.query.get("sort"))
    if order is not None:
        name, descending = order

        def key(pair):
            index, item = pair
            value = get_path(item, name)
            present = value is not MISSING and value is not None
            # Numbers before texts before anything else, so any mix of values orders.
            rank = 0 if is_number(value) else 1 if isinstance(value, str) else 2
            shown = value if rank < 2 else str(value)
            return (present, rank, shown, index) if descending else (not present, rank, shown, index)

        ranked = sorted(enumerate(items), key=key, reverse=descending)
        items = [item for _, item in ranked]
    chosen = items[skip:]
    return (chosen if limit is None else chosen[:limit]), skip, limit


# --- the store -------------------------------------------------------------------


@dataclass
class Message:
    seq: int        # the order the model saw the messages in; merged copies keep it
    record: dict


@dataclass
class Session:
    record: dict
    messages: list[Message] = field(default_factory=list)

    @property
    def chat_id(self) -> str:
        return self.record["chat_id"]

    def view(self) -> dict:
        return {**self.record, "message_count": len(self.messages)}

    def answer(self) -> dict:
        return {"session": self.view(), "message_count": len(self.messages)}

    def find(self, message_id: str) -> int:
        for index, message in enumerate(self.messages):
            if message.record["message_id"] == message_id:
                return index
        raise not_found(f"message {message_id!r} not found in chat {self.chat_id!r}")


@dataclass
class PendingCall:
    """A client tool call waiting for its result; a keepalive moves the deadline."""
    tool: str
    future: asyncio.Future
    deadline: float

    def touch(self, timeout: float) -> None:
        self.deadline = asyncio.get_running_loop().time() + timeout


class ChatStore:
    def __init__(self) -> None:
        self.pending: dict[tuple[str, str], PendingCall] = {}  # (chat id, call id) -> call
        self.reset()

    def reset(self) -> None:
        self.sessions: dict[str, Session] = {}
        self._seq = itertools.count(1)
        self._calls = itertools.count(1)
        for call in self.pending.values():
            call.future.cancel()  # the stream that waits for it ends
        self.pending.clear()

    def session(self, chat_id: str) -> Session:
        found = self.sessions.get(chat_id)
        if found is None:
            raise not_found(f"chat session {chat_id!r} not found")
        return found

    def message(self, chat_id: str, role: str, content: str, seq: int | None = None, **extra) -> Message:
        number = next(self._seq)
        seq = number if seq is None else seq
        record = {"message_id": f"msg-{number}", "chat_id": chat_id, "role": role,
                  "content": content, "created_at": now_text(), "forgotten": False, **extra}
        return Message(seq, record)

    def copy(self, message: Message, chat_id: str) -> Message:
        """A message moved into another session: a new id, the same place in time."""
        record = {**message.record, "message_id": f"msg-{next(self._seq)}", "chat_id": chat_id}
        return Message(message.seq, record)

    def call_id(self) -> str:
        return f"call-{next(self._calls)}"


CHATS = web.AppKey("chats", ChatStore)


def store(request: web.Request) -> ChatStore:
    return request.app[CHATS]


def _session_of(request: web.Request) -> Session:
    return store(request).session(request.match_info["chat_id"])


# --- the model's turn ---------------------------------------------------------------


def context_snippets(request: web.Request, session: Session, text: str) -> list[dict]:
    """Records of the session's collections that share words with the message, best first."""
    words = {w.lower() for w in _WORD.findall(text)}
    if not words:
        return []
    data = request.app[datastore.DATA]
    snippets = []
    for config in session.record.get("collections", []):
        name = config["collection_name"]
        fields = [f["field_name"] for f in config["fields"]]
        try:
            records = data.read(lambda s, now: s.find_all(name, now), None)
        except DataError:
            continue  # a collection that does not exist gives no context
        for record in records:
            matched, hits = [], set()
            for field_name in fields:
                value = get_path(record, field_name)
                found = words & {w.lower() for w in _WORD.findall(value)} if isinstance(value, str) else set()
                if found:
                    matched.append(field_name)
                    hits |= found
            if hits:
                snippets.append({"collection": name, "record": record, "score": round(len(hits) / len(words), 6),
                                 "matched_fields": matched})
    snippets.sort(key=lambda s: -s["score"])
    return snippets[:SNIPPET_LIMIT]


def chat_response(session: Session, message: Message, chunks: list[str], snippets: list[dict], text: str) -> dict:
    return {"chat_id": session.chat_id, "message_id": message.record["message_id"],
            "responses": [message.record["content"]], "context_snippets": snippets,
            "execution_time_ms": chat_model.execution_time_ms(chunks),
            "token_usage": chat_model.token_usage(text, chunks)}


def store_turn(request: web.Request, session: Session, fields: dict) -> tuple[Message, list[str]]:
    """Stores the user's message and the model's reply; answers the reply and its chunks."""
    chats, text = store(request), fields["message"]
    extra = {"attachments": fields["attachments"]} if "attachments" in fields else {}
    session.messages.append(chats.message(session.chat_id, "user", text, **extra))
    chunks = chat_model.fake_chunks(text)
    reply = chats.message(session.chat_id, "assistant", "".join(chunks))
    session.messages.append(reply)
    session.record["updated_at"] = now_text()
    return reply, chunks


# --- sessions ----------------------------------------------------------------------


def new_session(chats: ChatStore, fields: dict) -> Session:
    stamp = now_text()
    record = {"chat_id": new_id(), "created_at": stamp, "updated_at": stamp,
              "llm_provider": fields["llm_provider"], "llm_model": fields.get("llm_model", chat_model.DEFAULT_MODEL),
              "collections": fields["collections"]}
    record.update({k: v for k, v in fields.items() if k not in record})
    session = Session(record)
    chats.sessions[session.chat_id] = session
    return session


def created(session: Session) -> dict:
    return {"chat_id": session.chat_id, "message_id": "", "responses": [], "context_snippets": [],
            "execution_time_ms": 0}


@chat_route
async def create_session(request: web.Request) -> web.Response:
    fields = await checked_body(request, SESSION_KEYS, ("collections", "llm_provider"))
    return ok(created(new_session(store(request), fields)))


@chat_route
async def branch_session(request: web.Request) -> web.Response:
    fields = await checked_body(request, SESSION_KEYS, ("collections", "llm_provider", "parent_id"))
    chats = store(request)
    parent = chats.session(fields["parent_id"])
    point = fields.get("branch_point_idx", len(parent.messages))
    if point > len(parent.messages):
        raise bad_request(f"branch_point_idx {point} is beyond the {len(parent.messages)} messages of the parent")
    inherited = {k: parent.record[k] for k in ("system_prompt", "agent_id", "max_context_messages")
                 if k in parent.record}
    session = new_session(chats, {**inherited, **fields})
    # The branch starts with the parent's first branch_point_idx messages.
    session.messages = [chats.copy(m, session.chat_id) for m in parent.messages[:point]]
    return ok(created(session))


@chat_route
async def list_sessions(request: web.Request) -> web.Response:
    sessions = [s.view() for s in store(request).sessions.values()]
    chosen, _, _ = page(sessions, request)
    return ok({"sessions": chosen, "total": len(sessions), "returned": len(chosen)})


@chat_route
async def get_session(request: web.Request) -> web.Response:
    return ok(_session_of(request).answer())


@chat_route
async def update_session(request: web.Request) -> web.Response:
    session = _session_of(request)
    session.record.update(await checked_body(request, UPDATE_KEYS))
    session.record["updated_at"] = now_text()
    return ok(session.answer())


@chat_route
async def delete_session(request: web.Request) -> web.Response:
    session = _session_of(request)
    del store(request).sessions[session.chat_id]
    return ok({"chat_id": session.chat_id, "deleted": True})


def merged(chats: ChatStore, target: Session, sources: list[Session], strategy: str) -> list[Message]:
    copies = [[chats.copy(m, target.chat_id) for m in source.messages] for source in sources]
    if strategy == "Chronological":
        return sorted(target.messages + [m for c in copies for m in c], key=lambda m: m.seq)
    if strategy == "LatestOnly":
        return target.messages + [c[-1] for c in copies if c]
    if strategy == "Interleaved":
        woven = [m for row in itertools.zip_longest(*copies) for m in row if m is not None]
        return target.messages + woven
    summaries = [chats.message(target.chat_id, "summary",
                               f"Summary of {len(source.messages)} messages of chat {source.chat_id}")
                 for source in sources]
    return target.messages + summaries


@chat_route
async def merge_sessions(request: web.Request) -> web.Response:
    fields = await checked_body(request, MERGE_KEYS, ("source_chat_ids", "target_chat_id", "merge_strategy"))
    if fields["merge_strategy"] not in MERGE_STRATEGIES:
        raise bad_request(f"merge_strategy: expected one of {', '.join(MERGE_STRATEGIES)}")
    chats = store(request)
    target = chats.session(fields["target_chat_id"])
    if target.chat_id in fields["source_chat_ids"]:
        raise bad_request("target_chat_id: the target cannot be one of the sources")
    sources = [chats.session(sid) for sid in fields["source_chat_ids"]]
    target.messages = merged(chats, target, sources, fields["merge_strategy"])
    target.record["updated_at"] = now_text()
    return ok(target.answer())


# --- messages ----------------------------------------------------------------------


@chat_route
async def send_message(request: web.Request) -> web.Response:
    session = _session_of(request)
    fields = await checked_body(request, MESSAGE_KEYS, ("message",))
    failure = chat_model.failure(fields["message"])
    if failure is not None:
        raise ModelFailure(failure)
    snippets = context_snippets(request, session, fields["message"])
    reply, chunks = store_turn(request, session, fields)
    return ok(chat_response(session, reply, chunks, snippets, fields["message"]))


@chat_route
async def list_messages(request: web.Request) -> web.Response:
    session = _session_of(request)
    records = [m.record for m in session.messages]
    chosen, skip, limit = page(records, request)
    answer = {"messages": chosen, "total": len(records), "skip": skip, "returned": len(chosen)}
    if limit is not None:
        answer["limit"] = limit
    return ok(answer)


def _message_of(request: web.Request) -> tuple[Session, int]:
    session = _session_of(request)
    return session, session.find(request.match_info["message_id"])


@chat_route
async def get_message(request: web.Request) -> web.Response:
    session, index = _message_of(request)
    return ok(session.messages[index].record)


@chat_route
async def edit_message(request: web.Request) -> web.Response:
    session, index = _message_of(request)
    fields = await checked_body(request, {"content": "text"}, ("content",))
    record = session.messages[index].record
    record.update(content=fields["content"], edited=True, updated_at=now_text())
    return ok(record)


@chat_route
async def delete_message(request: web.Request) -> web.Response:
    session, index = _message_of(request)
    removed = session.messages.pop(index)
    return ok({"message_id": removed.record["message_id"], "deleted": True})


@chat_route
async def forget_message(request: web.Request) -> web.Response:
    session, index = _message_of(request)
    fields = await checked_body(request, {"forgotten": "bool"}, ("forgotten",))
    record = session.messages[index].record
    record["forgotten"] = fields["forgotten"]
    return ok(record)


@chat_route
async def regenerate_message(request: web.Request) -> web.Response:
    """Answers again the user message itself, or the one an assistant message answered."""
    session, index = _message_of(request)
    prompt = index
    while prompt >= 0 and session.messages[prompt].record["role"] != "user":
        prompt -= 1
    if prompt < 0:
        raise bad_request("no user message before this one to answer again")
    text = session.messages[prompt].record["content"]
    failure = chat_model.failure(text)
    if failure is not None:
        raise ModelFailure(failure)
    chunks = chat_model.fake_chunks(text)
    reply = store(request).message(session.chat_id, "assistant", "".join(chunks), regenerated=True)
    following = prompt + 1
    if following < len(session.messages) and session.messages[following].record["role"] == "assistant":
        session.messages[following] = reply
    else:
        session.messages.insert(following, reply)
    return ok(chat_response(session, reply, chunks, context_snippets(request, session, text), text))


# --- the streamed answer ---------------------------------------------------------------


async def _client_tool(stream: chat_stream.EventStream, chats: ChatStore, session: Session, tool: str,
                       text: str) -> dict | str:
    """Asks the client to run its tool: the history entry of the call, or how the wait ended."""
    call_id = chats.call_id()
    timeout = stream.settings.tool_timeout
    loop = asyncio.get_running_loop()
    call = PendingCall(tool, loop.create_future(), loop.time() + timeout)
    chats.pending[(session.chat_id, call_id)] = call
    try:
        await stream.send("tool_call", {"event": "tool_call", "tool": tool, "call_id": call_id,
                                        "args": {"message": text}})
        while True:
            outcome = await stream.wait(call.future, max(0.0, call.deadline - loop.time()))
            if outcome != "timeout" or call.deadline <= loop.time():
                break
        if outcome != "done" or call.future.cancelled():
            return outcome if outcome != "done" else "released"
        result = call.future.result()
        return {"call_id": call_id, "tool_name": tool, "success": result["success"],
                "result": result.get("result"), "error": result.get("error")}
    finally:
        chats.pending.pop((session.chat_id, call_id), None)


def _server_tool_entry(request: web.Request, session: Session, tool: str, text: str) -> dict:
    outcome = run_tool(request, tool, {"message": text}, session.chat_id)
    return {"call_id": store(request).call_id(), "tool_name": tool, "success": outcome["success"],
            "result": outcome.get("result"), "error": outcome.get("error")}


def _error_event(failure: dict) -> dict:
    return {k: v for k, v in failure.items() if k != "status"}


async def _answer_stream(request: web.Request, session: Session, fields: dict,
                         stream: chat_stream.EventStream) -> None:
    chats, text = store(request), fields["message"]
    history = []
    tool = chat_model.marker(text, "tool")
    if tool:
        if tool in SERVER_TOOLS:
            history.append(_server_tool_entry(request, session, tool, text))
        else:
            entry = await _client_tool(stream, chats, session, tool, text)
            if entry == "timeout":
                message = f"client tool {tool!r} sent no result within {stream.settings.tool_timeout:g} s"
                await stream.send("error", {"error": message, "message": message, "error_kind": "tool_timeout"},
                                  last=True)
                return
            if isinstance(entry, str):
                return  # the client went away, or the control API ended the stream
            history.append(entry)
    failure = chat_model.failure(text)
    if failure is not None:
        await stream.send("error", _error_event(failure), last=True)
        return
    chunks, pause = chat_model.fake_chunks(text), chat_model.pause(text)
    for index, chunk in enumerate(chunks):
        if index and pause:
            await asyncio.sleep(pause)
        await stream.send("token", {"token": chunk})
    if chat_model.marker(text, "stall") is not None:
        await stream.wait(None, None)
        return
    reply, _ = store_turn(request, session, fields)
    end = {"content": reply.record["content"], "message_id": reply.record["message_id"],
           "execution_time_ms": chat_model.execution_time_ms(chunks),
           "token_usage": chat_model.token_usage(text, chunks)}
    if stream.settings.context_window is not None:
        end["context_window"] = stream.settings.context_window
    if history:
        end["tool_call_history"] = history
    await stream.send("done", end, last=True)


@chat_route
async def stream_message(request: web.Request) -> web.StreamResponse:
    session = _session_of(request)
    fields = await checked_body(request, MESSAGE_KEYS, ("message",))
    return await chat_stream.run(request, "chat", lambda stream: _answer_stream(request, session, fields, stream))


# --- tools ---------------------------------------------------------------------------


class ToolFailure(Exception):
    pass


def _collection_param(params) -> str:
    name = params.get("collection") if isinstance(params, dict) else None
    if not isinstance(name, str) or not name:
        raise ToolFailure('params: "collection" must be a collection name')
    if name.startswith("_"):
        raise ToolFailure(f"collection {name!r} is internal")
    return name


def _records(request: web.Request, name: str) -> list[dict]:
    try:
        return request.app[datastore.DATA].read(lambda s, now: s.find_all(name, now), None)
    except DataError as exc:
        raise ToolFailure(exc.message) from None


def _echo(request, params):
    return params


def _count_records(request, params):
    name = _collection_param(params)
    return {"collection": name, "count": len(_records(request, name))}


def _find_records(request, params):
    name = _collection_param(params)
    try:
        keep = compile_filter(params.get("filter"))
    except DataError as exc:
        raise ToolFailure(exc.message) from None
    found = [r for r in _records(request, name) if keep(r)]
    limit = params.get("limit")
    return {"collection": name, "records": found[:limit] if _is_count(limit) else found}


def _list_collections(request, params):
    names = request.app[datastore.DATA].store.collections
    return {"collections": sorted(n for n in names if not n.startswith("_"))}


_COLLECTION = {"collection": {"type": "string", "description": "the collection's name"}}
# name -> (description, parameters, function(request, params) -> result)
SERVER_TOOLS = {
    "echo": ("Answers its parameters unchanged.", {"type": "object"}, _echo),
    "count_records": ("Counts the records of a collection.",
                      {"type": "object", "properties": _COLLECTION, "required": ["collection"]}, _count_records),
    "find_records": ("Finds records of a collection by a filter.",
                     {"type": "object", "properties": {**_COLLECTION, "filter": {"type": "object"},
                                                       "limit": {"type": "integer"}},
                      "required": ["collection"]}, _find_records),
    "list_collections": ("Lists the collections the chat may read.", {"type": "object"}, _list_collections),
}


def run_tool(request: web.Request, tool: str, params, chat_id: str | None) -> dict:
    """The server's answer to one tool call: {"success": true, "result"} or {"success": false, "error"}."""
    if tool not in SERVER_TOOLS:
        return {"success": False, "error": f"unknown tool {tool!r}"}
    if chat_id is not None and chat_id not in store(request).sessions:
        return {"success": False, "error": f"chat session {chat_id!r} not found"}
    try:
        return {"success": True, "result": SERVER_TOOLS[tool][2](request, params)}
    except ToolFailure as exc:
        return {"success": False, "error": str(exc)}


@chat_route
async def list_tools(request: web.Request) -> web.Response:
    return ok([{"name": name, "description": description, "parameters": parameters}
               for name, (description, parameters, _) in SERVER_TOOLS.items()])


@chat_route
async def execute_tool(request: web.Request) -> web.Response:
    fields = await checked_body(request, EXECUTE_KEYS, ("tool", "params"))
    return ok(run_tool(request, fields["tool"], fields["params"], fields.get("chat_id")))


@chat_route
async def tool_result(request: web.Request) -> web.Response:
    """A client tool's result, or a keepalive that gives the pending call more time."""
    session = _session_of(request)
    fields = await checked_body(request, TOOL_RESULT_KEYS, ("call_id",))
    call = store(request).pending.get((session.chat_id, fields["call_id"]))
    if call is None:
        raise not_found(f"no tool call {fields['call_id']!r} is waiting in chat {session.chat_id!r}")
    if "keepalive" in fields:
        if fields["keepalive"] is not True or "success" in fields:
            raise bad_request('a keepalive is {"call_id", "keepalive": true}')
        call.touch(request.app[chat_stream.STREAMS].settings.tool_timeout)
        return ok({"call_id": fields["call_id"], "keepalive": True})
    if "success" not in fields:
        raise bad_request("body: missing 'success'")
    if not call.future.done():
        call.future.set_result(fields)
    return ok({"call_id": fields["call_id"], "accepted": True})


# --- compaction ------------------------------------------------------------------------


@chat_route
async def compact(request: web.Request) -> web.Response:
    session = _session_of(request)
    fields = await checked_body(request, {"keep_recent": "count"})
    keep = fields.get("keep_recent", session.record.get("max_context_messages", DEFAULT_KEEP_RECENT))
    active = [m for m in session.messages if not m.record["forgotten"]]
    if len(active) <= keep:
        return ok({"folded": 0, "kept_recent": len(active), "summary_chars": 0, "summary_message_id": None,
                   "already_compact": True})
    folded = active[:len(active) - keep]
    summary_text = f"Summary of {len(folded)} earlier messages: " + " / ".join(
        m.record["content"][:40] for m in folded)
    summary = store(request).message(session.chat_id, "summary", summary_text, seq=folded[-1].seq)
    for message in folded:
        message.record["forgotten"] = True
    # The summary takes the place of the last folded message, before the ones kept.
    place = session.messages.index(folded[-1]) + 1
    session.messages.insert(place, summary)
    return ok({"folded": len(folded), "kept_recent": keep, "summary_chars": len(summary_text),
               "summary_message_id": summary.record["message_id"], "already_compact": False})


def setup(app: web.Application) -> None:
    datastore.setup(app)
    chat_stream.setup(app)
    chats = ChatStore()
    app[CHATS] = chats
    core.on_reset(app, chats.reset)
    router = app.router
    # The fixed routes first: "/api/chat/{chat_id}" would take "tools" for a chat id.
    router.add_post("/api/chat", create_session)
    router.add_get("/api/chat", list_sessions)
    router.add_post("/api/chat/branch", branch_session)
    router.add_post("/api/chat/merge", merge_sessions)
    router.add_get("/api/chat/tools", list_tools)
    router.add_post("/api/chat/tools/execute", execute_tool)
    one = "/api/chat/{chat_id}"
    router.add_get(one, get_session)
    router.add_put(one, update_session)
    router.add_delete(one, delete_session)
    router.add_post(one + "/messages", send_message)
    router.add_get(one + "/messages", list_messages)
    router.add_post(one + "/messages/stream", stream_message)
    message = one + "/messages/{message_id}"
    router.add_get(message, get_message)
    router.add_put(message, edit_message)
    router.add_delete(message, delete_message)
    router.add_post(message + "/regenerate", regenerate_message)
    router.add_patch(message + "/forgotten", forget_message)
    router.add_post(one + "/tool-result", tool_result)
    router.add_post(one + "/compact", compact)
