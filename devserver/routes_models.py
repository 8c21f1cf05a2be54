"""Language models outside any session: the model list, raw completions (whole and
streamed) and embeddings. JSON only; the answers come from the fake model of chat_model.py.

The model list is fixed unless the control API replaces it ("models" of
"/_control/models"); the per-provider route reads the list under the provider's key.
README.md, "Chat and language models", documents the routes.
"""

from __future__ import annotations

import asyncio

from aiohttp import web

from . import chat_model, chat_stream, core
from .answers import AnswerError
from .control import object_body, rejecting_bad_input
from .routes_chat import ModelFailure, chat_route, checked_body, ok
from .values import bad_request, not_found

PROVIDER_KEYS = ("openai", "anthropic", "perplexity", "gemini")


def default_models() -> dict:
    lists = {provider: [f"{provider}-fake-small", f"{provider}-fake-large"] for provider in PROVIDER_KEYS}
    providers = {provider: {"status": "ok", "verified": True, "http_status": 200, "model_count": 2}
                 for provider in PROVIDER_KEYS}
    providers[chat_model.PROVIDER] = {"status": "ok", "verified": True, "model_count": 1}
    return {**lists, "providers": providers}


MODELS = web.AppKey("models", dict)

COMPLETION_KEYS = {"system_prompt": "text", "message": "text", "provider": "text", "model": "text",
                   "max_tokens": "int"}
EMBED_KEYS = {"text": "text", "texts": "texts", "model": "text"}


def _models(request: web.Request) -> dict:
    return request.app[MODELS]["models"]


@chat_route
async def list_models(request: web.Request) -> web.Response:
    return ok(_models(request))


@chat_route
async def provider_models(request: web.Request) -> web.Response:
    provider = request.match_info["provider"]
    models = _models(request)
    names = models.get(provider) if isinstance(models, dict) else None
    if provider == "providers" or not isinstance(names, list):
        raise not_found(f"provider {provider!r} not found")
    return ok(names)


async def _completion_request(request: web.Request) -> dict:
    fields = await checked_body(request, COMPLETION_KEYS, ("system_prompt", "message"))
    failure = chat_model.failure(fields["message"])
    if failure is not None:
        raise ModelFailure(failure)
    return fields


def _completion(fields: dict) -> dict:
    return {"content": chat_model.completion_text(fields["message"], fields.get("max_tokens")),
            "model": fields.get("model", chat_model.DEFAULT_MODEL),
            "provider": fields.get("provider", chat_model.PROVIDER)}


@chat_route
async def complete(request: web.Request) -> web.Response:
    return ok(_completion(await _completion_request(request)))


async def _stream_completion(fields: dict, stream: chat_stream.EventStream) -> None:
    text = fields["message"]
    chunks, pause = chat_model.completion_chunks(text, fields.get("max_tokens")), chat_model.pause(text)
    for index, chunk in enumerate(chunks):
        if index and pause:
            await asyncio.sleep(pause)
        await stream.send("token", {"token": chunk})
    if chat_model.marker(text, "stall") is not None:
        await stream.wait(None, None)
        return
    await stream.send("done", _completion(fields), last=True)


async def _stream_failure(failure: dict, stream: chat_stream.EventStream) -> None:
    await stream.send("error", {k: v for k, v in failure.items() if k != "status"}, last=True)


@chat_route
async def complete_stream(request: web.Request) -> web.StreamResponse:
    """A provider failure is an error event inside the stream, as the model reports it once streaming."""
    fields = await checked_body(request, COMPLETION_KEYS, ("system_prompt", "message"))
    failure = chat_model.failure(fields["message"])
    if failure is not None:
        return await chat_stream.run(request, "completion", lambda stream: _stream_failure(failure, stream))
    return await chat_stream.run(request, "completion", lambda stream: _stream_completion(fields, stream))


@chat_route
async def embed(request: web.Request) -> web.Response:
    fields = await checked_body(request, EMBED_KEYS)
    if ("text" in fields) == ("texts" in fields):
        raise bad_request('body: give exactly one of "text" and "texts"')
    texts = [fields["text"]] if "text" in fields else fields["texts"]
    for text in texts:
        failure = chat_model.failure(text)
        if failure is not None:
            raise ModelFailure(failure)
    model = fields.get("model", chat_model.EMBED_MODEL)
    return ok({"embeddings": [chat_model.embedding(text, model) for text in texts], "model": model,
               "dimensions": chat_model.embedding_dimensions(model)})


# --- control --------------------------------------------------------------------


async def read_models(request: web.Request) -> web.Response:
    return web.json_response(request.app[MODELS])


async def change_models(request: web.Request) -> web.Response:
    described = await object_body(request)
    unknown = set(described) - {"models"}
    if unknown:
        raise AnswerError(f"unknown keys: {', '.join(sorted(unknown))}")
    if "models" in described:
        request.app[MODELS]["models"] = default_models() if described["models"] is None else described["models"]
    return web.json_response(request.app[MODELS])


def setup(app: web.Application) -> None:
    chat_stream.setup(app)
    state = {"models": default_models()}
    app[MODELS] = state
    core.on_reset(app, lambda: state.update(models=default_models()))
    router = app.router
    router.add_get("/api/chat_models", list_models)
    router.add_get("/api/chat_models/{provider}", provider_models)
    router.add_post("/api/chat/complete", complete)
    router.add_post("/api/chat/complete/stream", complete_stream)
    router.add_post("/api/embed", embed)
    for method, handler in (("GET", read_models), ("POST", change_models)):
        app.router.add_route(method, "/_control/models", rejecting_bad_input(handler))
