"""WebSocketClient's argument checks: each bad call raises at the call, before
any awaitable exists and before anything is sent; the method table gives the
signatures and docstrings."""

import inspect

import pytest

from marlune_client import Client, WebSocketClient


@pytest.fixture
async def ws(devserver):
    client = Client.new(devserver.base_url, "key", should_retry=False)
    return await client.websocket(devserver.base_url.replace("http://", "ws://", 1))


class Weird:
    pass


# What the refusal of a value with no JSON form says after the type's name.
PLAIN = "query, filter, key-value, schema and data values are plain JSON"

# (method, args, kwargs, exception, message pattern, parameter named in the note or None)
BAD_CALLS = [
    # record, filter, sort and schema are tested after extraction: no note.
    ("ws_insert", ("c", [1]), {}, TypeError, "list", None),
    ("ws_update", ("c", "i", "x"), {}, TypeError, "str", None),
    ("ws_query", ("c",), {"filter": [1]}, TypeError, "list", None),
    ("ws_query", ("c",), {"filter": None, "sort": 1}, TypeError, "int", None),
    ("ws_distinct_values", ("c", "f", "x"), {}, TypeError, "str", None),
    ("ws_create_collection", ("n", [1]), {}, TypeError, "list", None),
    ("ws_batch_insert", ("c", {"a": 1}), {}, TypeError, "dict", None),
    ("ws_batch_insert", ("c", [{}, 1]), {}, TypeError, "int", None),
    # Kinds checked during extraction name their parameter.
    ("ws_batch_delete", ("c", "abc"), {}, TypeError, None, "ids"),
    ("ws_batch_update", ("c", [["a", {}]]), {}, TypeError, None, "updates"),
    ("ws_batch_update", ("c", [("a",)]), {}, ValueError, None, "updates"),
    ("ws_query", ("c",), {"limit": -1}, OverflowError, None, "limit"),
    ("ws_text_search", ("c", "q"), {"fields": "title"}, TypeError, None, "fields"),
    ("chat_send", ("c", "m"), {"max_iterations": 2**32}, OverflowError, None, "max_iterations"),
    ("raw_completion", ("s", "m"), {"max_tokens": 2**31}, OverflowError, None, "max_tokens"),
    ("send_tool_result", ("c", "k", 1), {}, TypeError, None, "success"),
    ("register_client_tools", ("c", [("t", "d")]), {}, ValueError, None, "tools"),
    ("ws_insert", ("c", {}), {"bypass_ripple": 0}, TypeError, None, "bypass_ripple"),
    # Values without a JSON form are refused, never sent as null.
    ("ws_insert", ("c", {"x": Weird()}), {}, TypeError, "Object of type 'Weird' is not JSON serializable", None),
    ("ws_insert", ("c", {"x": {1: "a"}}), {}, TypeError, "int", None),
    ("ws_update_with_action", ("c", "i", "set", "f", Weird()), {}, TypeError, "not JSON serializable", None),
    ("register_client_tools", ("c", [("lookup", "d", {1: "x"})]), {}, RuntimeError,
     r"^Failed to convert tool parameters for 'lookup': ", None),
    ("chat_send", ("c", "m"), {"client_tools": [("t", "d", Weird())]}, RuntimeError,
     r"^Failed to convert tool parameters for 't': Object of type 'Weird' is not JSON serializable: " + PLAIN + "$",
     None),
    ("send_tool_result", ("c", "k", True), {"result": [Weird()]}, RuntimeError,
     r"^Failed to convert tool result: Object of type 'Weird' is not JSON serializable: " + PLAIN + "$", None),
    # Matching errors.
    ("close", (1,), {}, TypeError, None, None),
    ("ws_list_collections", (1,), {}, TypeError, None, None),
    ("find_all", (), {}, TypeError, "collection", None),
    ("subscribe", ("c",), {"filter": "x"}, TypeError, "filter", None),
]


@pytest.mark.parametrize("method, args, kwargs, error, pattern, named", BAD_CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_CALLS)])
async def test_bad_arguments_raise_at_the_call(devserver, ws, method, args, kwargs, error, pattern, named):
    with pytest.raises(error, match=pattern) as raised:
        getattr(ws, method)(*args, **kwargs)
    notes = getattr(raised.value, "__notes__", [])
    assert notes == ([f"while processing '{named}'"] if named else [])
    assert devserver.control.ws_connections() == []


async def test_optional_dicts_take_none_and_subclasses(devserver, ws):
    class Sub(dict):
        pass

    await ws.ws_insert("c", Sub(id="s"))
    await ws.ws_query("c", filter=None, sort=Sub(n=1))
    (connection,) = devserver.control.ws_connections()
    payloads = [e["message"]["payload"] for e in connection["received"] if e["message"]["type"] != "Hello"]
    assert payloads[0]["record"] == {"id": "s"}
    assert payloads[1] == {"collection": "c", "sort": {"n": 1}}
    await ws.close()


# The class lists its 23 methods in this order.
METHODS = [
    "find_all", "subscribe", "ws_unsubscribe", "chat_send", "register_client_tools", "send_tool_result",
    "cancel_chat", "close", "raw_completion", "ws_insert", "ws_query", "ws_find_by_id", "ws_update", "ws_delete",
    "ws_batch_insert", "ws_batch_delete", "ws_batch_update", "ws_text_search", "ws_distinct_values",
    "ws_update_with_action", "ws_create_collection", "ws_list_collections", "ws_delete_collection",
]


def test_methods_signatures_and_docstrings():
    assert [name for name in vars(WebSocketClient) if not name.startswith("_")] == METHODS
    assert str(inspect.signature(WebSocketClient.chat_send)) == (
        "(self, /, chat_id, message, client_tools=None, max_iterations=None, confirm_tools=None, "
        "exclude_tools=None)")
    assert WebSocketClient.ws_batch_update.__doc__ == "Batch update records (list of (id, record) pairs) via WebSocket."
    assert WebSocketClient.raw_completion.__doc__.endswith(
        'Returns:\n    dict with "content" key containing the LLM response text')
    assert Client.websocket.__doc__ == "Create a WebSocket connection"
    assert str(inspect.signature(Client.websocket)) == "(self, /, ws_url)"


# A valid call of every method, for the empty-state check.
GOOD_CALLS = {
    "find_all": ("c",), "subscribe": ("c",), "ws_unsubscribe": ("c",), "chat_send": ("c", "m"),
    "register_client_tools": ("c", []), "send_tool_result": ("c", "k", True), "cancel_chat": ("c",), "close": (),
    "raw_completion": ("s", "m"), "ws_insert": ("c", {}), "ws_query": ("c",), "ws_find_by_id": ("c", "i"),
    "ws_update": ("c", "i", {}), "ws_delete": ("c", "i"), "ws_batch_insert": ("c", []), "ws_batch_delete": ("c", []),
    "ws_batch_update": ("c", []), "ws_text_search": ("c", "q"), "ws_distinct_values": ("c", "f"),
    "ws_update_with_action": ("c", "i", "set", "f"), "ws_create_collection": ("n",), "ws_list_collections": (),
    "ws_delete_collection": ("n",),
}


def test_a_client_without_a_handle_refuses_every_method_after_its_own_checks():
    from _marlune_client import _testing
    empty = _testing.empty_websocket_client()
    assert set(GOOD_CALLS) == set(METHODS)
    for name, args in GOOD_CALLS.items():
        with pytest.raises(RuntimeError, match="^WebSocket client not initialized$"):
            getattr(empty, name)(*args)
    # Record operations build their payload first; the others check the handle
    # before converting anything.
    with pytest.raises(TypeError, match="not JSON serializable"):
        empty.ws_insert("c", {"x": Weird()})
    with pytest.raises(RuntimeError, match="^WebSocket client not initialized$"):
        empty.register_client_tools("c", [("t", "d", Weird())])
    with pytest.raises(TypeError):
        empty.find_all(1)  # extraction still comes first
