"""Marlune quickstart: the client's main operations, one after another.

Point it at a running server:

    MARLUNE_URL=http://127.0.0.1:8080 MARLUNE_API_KEY=demo python examples/quickstart.py

It reads three environment variables:

    MARLUNE_URL           the server's base URL; default http://127.0.0.1:8080. Its
                          WebSocket endpoint is the same URL with ws:// (wss:// for
                          https://) and /api/ws after the path.
    MARLUNE_API_KEY       the API key; default demo
    MARLUNE_LLM_PROVIDER  the language model provider of the chat steps; default openai

Every method of Client returns an awaitable: the request starts at the call and
its result (or exception) arrives when you await it. Whatever the quickstart
creates is removed before it ends, also when a step fails half-way.
"""

import asyncio
import os
import sys
import urllib.parse
import uuid
from datetime import datetime, timezone
from decimal import Decimal
from pprint import pprint

from marlune_client import Client, RateLimitError

URL = os.environ.get("MARLUNE_URL", "http://127.0.0.1:8080")
API_KEY = os.environ.get("MARLUNE_API_KEY", "demo")
# Seconds to wait for a WebSocket answer or a change notification before the
# run fails: a WebSocket call, like recv(), waits as long as it takes.
NOTIFICATION_WAIT = 10


def show(title, value):
    print(f"\n== {title}")
    pprint(value, sort_dicts=False, width=100)


def websocket_url(base_url):
    # The same server and base path: http becomes ws, https wss.
    parts = urllib.parse.urlsplit(base_url)
    scheme = "wss" if parts.scheme == "https" else "ws"
    return urllib.parse.urlunsplit((scheme, parts.netloc, parts.path.rstrip("/") + "/api/ws", "", ""))


async def notification(receiver, what):
    # recv() waits as long as it takes: a notification that never comes must
    # fail the run, not hang it.
    try:
        note = await asyncio.wait_for(receiver.recv(), NOTIFICATION_WAIT)
    except TimeoutError:
        raise TimeoutError(f"no notification of {what} within {NOTIFICATION_WAIT} s") from None
    if note is None:
        raise RuntimeError(f"the subscription ended before the notification of {what}")
    return note


async def main():
    # Creating a client sends nothing; the first operation fetches a token.
    client = Client.new(URL, API_KEY)

    # Health never raises: an unreachable server is simply not healthy.
    if not await client.health():
        raise SystemExit(f"no Marlune server answers at {URL}")
    status = await client.health_status()
    show("health", status.to_dict())

    # What the tour creates, each with the call that removes it. The finally
    # below runs them, newest first, also when a step fails half-way, so a real
    # server is left as it was found.
    undo = {}
    try:
        await tour(client, undo)
    finally:
        for name, remove in reversed(undo.items()):
            try:
                await remove()
            except Exception as error:  # one failed removal must not skip the others
                print(f"could not remove the {name}: {error}", file=sys.stderr)
    print("\ndone")


async def tour(client, undo):
    # Collections. A schema is optional; this one requires a title. A Decimal
    # travels as its exact text ("9.99"), so the field that holds one is
    # declared String: a Float field would refuse the text.
    collection = f"books_{uuid.uuid4().hex[:8]}"
    # Its name is this run's own, so it is removed even if creating it seemed
    # to fail: a request that timed out may still have been carried out.
    undo["collection"] = lambda: client.delete_collection(collection)
    await client.create_collection(collection, {"fields": {
        "title": {"field_type": "String", "required": True},
        "rating": {"field_type": "Float"},
        "price": {"field_type": "String"},
    }})
    show("collections", await client.list_user_collections())

    # Records hold every value type the client converts.
    dune = await client.insert(collection, {
        "title": "Dune",                                              # str
        "pages": 412,                                                 # int
        "rating": 4.6,                                                # float
        "price": Decimal("9.99"),                                     # Decimal, sent as its text
        "published": datetime(1965, 8, 1, tzinfo=timezone.utc),      # datetime
        "ref": uuid.uuid4(),                                         # UUID
        "cover": b"\x89PNG",                                          # bytes
        "tags": {"classic", "sci-fi"},                                # set
        "author": {"name": "Frank Herbert", "born": 1920},           # nested dict
        "editions": [1965, 1984, 2005],                               # list
    })
    show("inserted", dune)

    inserted = await client.batch_insert(collection, [
        {"title": "Emma", "pages": 474, "rating": 4.0, "tags": {"classic"}},
        {"title": "Neuromancer", "pages": 271, "rating": 3.9, "tags": {"sci-fi", "cyberpunk"}},
    ])
    show("batch inserted", inserted)

    # Find with a filter and a sort.
    long_books = await client.find(collection, {"filter": {"pages": {"$gt": 300}}, "sort": "-pages"})
    show("books over 300 pages", [(b["title"], b["pages"]) for b in long_books])

    # Update one field in place with an action.
    updated = await client.update_with_action(collection, dune["id"], "increment", "pages", 8)
    show("after increment", {"title": updated["title"], "pages": updated["pages"]})

    # Search: the whole response (scores included), or just the records.
    results = await client.search(collection, "dune", fields="title", limit=5)
    show("search", [(r["record"]["title"], r["score"]) for r in results["results"]])
    show("distinct ratings", await client.distinct_values(collection, "rating"))

    # The key-value store. kv_get gives the stored value as JSON text.
    key = f"session:{collection}"
    undo["key-value key"] = lambda: client.kv_delete(key)
    await client.kv_set(key, {"user": "ann", "cart": [1, 2]}, ttl="1h")
    show("kv_get", await client.kv_get(key))
    show("kv_exists missing", await client.kv_exists("session:43"))

    # A transaction with a savepoint: writes after the savepoint are discarded.
    tx = await client.begin_transaction()
    undo["transaction"] = lambda: client.rollback_transaction(tx)
    await client.insert(collection, {"title": "Kept"}, transaction_id=tx)
    await client.create_savepoint(tx, "before_draft")
    await client.insert(collection, {"title": "Draft"}, transaction_id=tx)
    await client.rollback_to_savepoint(tx, "before_draft")
    await client.commit_transaction(tx)
    del undo["transaction"]
    titles = [b["title"] for b in await client.find(collection)]
    show("titles after the transaction", titles)

    # A stored function: a pipeline of stages that the server keeps and runs.
    function_id = await client.save_function({
        "label": f"count_{collection}",
        "name": "Count the books",
        "functions": [{"type": "FindAll", "collection": collection}, {"type": "Count", "output_field": "books"}],
        "tags": ["quickstart"],
    })
    undo["stored function"] = lambda: client.delete_function(function_id)
    show("stored function", await client.get_function(function_id))
    run = await client.call_function(function_id)
    show("its run", {"records": run["records"], "stages": run["stats"]["stages_executed"]})
    await client.delete_function(function_id)
    del undo["stored function"]

    # Chat: a session that draws its context from the collection, one message
    # answered whole, one answered as a stream of events, and a completion
    # outside any session whose tokens arrive through a callback.
    provider = os.environ.get("MARLUNE_LLM_PROVIDER", "openai")
    chat = await client.create_chat_session([(collection, ["title"])], provider)
    chat_id = chat["chat_id"]
    undo["chat session"] = lambda: client.delete_chat_session(chat_id)
    answer = await client.chat_message(chat_id, "Which of my books is the longest?")
    show("chat answer", answer["responses"])
    stream = await client.chat_message_stream(chat_id, "And the shortest?")
    pieces = []
    while (event := await stream.recv()) is not None:  # None once the stream has ended
        if event["type"] == "chunk":
            pieces.append(event["content"])
    show("streamed answer", "".join(pieces))
    tokens = []  # on_token runs on one of the client's threads, never the event loop's
    completion = await client.raw_completion_stream_with_progress(
        "Answer in one line.", "Say hello", tokens.append, None, None, None)
    show("completion", {"content": completion["content"], "tokens": len(tokens)})
    await client.delete_chat_session(chat_id)
    del undo["chat session"]

    # Change notifications over a WebSocket. The server holds the subscription
    # once subscribe() returns, so the insert below is reported on it.
    ws = await client.websocket(websocket_url(URL))
    undo["WebSocket connection"] = ws.close  # close() never raises
    receiver = await asyncio.wait_for(ws.subscribe(collection), NOTIFICATION_WAIT)
    solaris = await client.insert(collection, {"title": "Solaris", "pages": 204})
    show("websocket notification", await notification(receiver, "the insert of Solaris over the WebSocket"))
    await asyncio.wait_for(ws.ws_unsubscribe(collection), NOTIFICATION_WAIT)
    await ws.close()
    del undo["WebSocket connection"]

    # The same notifications over Server-Sent Events, on a connection of the
    # subscription's own. Deleting Solaris leaves the books as they were.
    receiver = await client.subscribe_sse(collection)
    await client.delete(collection, solaris["id"])
    show("sse notification", await notification(receiver, "the delete of Solaris over SSE"))
    # An SSE subscription has no unsubscribe: it ends when the server ends its
    # stream or the connection fails. The quickstart drops its receiver: the
    # connection then closes at the next notification, or when the process ends.
    del receiver
    # The key-value key and the collection are still in undo: main() removes them.


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except RateLimitError as error:
        raise SystemExit(f"rate limited: retry after {error.args[0]} s")
