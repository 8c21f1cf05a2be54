"""The deterministic fake language model behind every chat route, REST, SSE and WebSocket.

Answers are derived from the message text alone, so a test can predict them:

- a chat answer is the words of "Echo: " + message, each but the last with its
  trailing blank, one chunk (streamed token) per word;
- a completion is the words of "Completion: " + message, cut to max_tokens words;
- an embedding is a vector of numbers in [-1, 1] hashed from the model and the text.

Markers in a message change what the model does:
  [tool:NAME]        call the tool NAME first, with the arguments {"message": text}
  [error]            the provider fails (status 500)
  [error:STATUS]     the provider fails with that status, 400 to 599 (429 is a rate limit)
  [retry_after:N]    the retry-after seconds of a rate limit (default 1)
  [chunks:N]         answer with exactly N chunks "c0 ", "c1 ", ...
  [pause:SECONDS]    wait that long between two chunks
  [stall]            after the chunks, never finish (streams only)
"""

from __future__ import annotations

import hashlib
import struct

PROVIDER = "fake"
DEFAULT_MODEL = "fake-model"
EMBED_MODEL = "fake-embed"
EMBED_DIMENSIONS = 8
MAX_EMBED_DIMENSIONS = 4096
DEFAULT_RETRY_AFTER = 1
# Model time charged per chunk: execution times stay the same from run to run.
MS_PER_CHUNK = 10


def marker(text: str, name: str) -> str | None:
    """The argument of the first marker [name] or [name:ARG] in the text: "" without one, None when absent."""
    start = text.find(f"[{name}")
    while start >= 0:
        end = text.find("]", start)
        if end < 0:
            return None
        inner = text[start + 1:end]
        if inner == name:
            return ""
        if inner.startswith(name + ":"):
            return inner[len(name) + 1:]
        start = text.find(f"[{name}", start + 1)
    return None


def _words(text: str) -> list[str]:
    words = text.split(" ")
    return [word + (" " if i + 1 < len(words) else "") for i, word in enumerate(words)]


def fake_chunks(message: str) -> list[str]:
    count = marker(message, "chunks")
    if count is not None and count.isdigit():
        return [f"c{i} " for i in range(int(count))]
    return _words(f"Echo: {message}")


def reply(message: str) -> str:
    """The whole chat answer: what the chunks of the message join to."""
    return "".join(fake_chunks(message))


def completion_chunks(message: str, max_tokens=None) -> list[str]:
    words = f"Completion: {message}".split(" ")
    if isinstance(max_tokens, int) and not isinstance(max_tokens, bool) and max_tokens >= 0:
        words = words[:max_tokens]
    return _words(" ".join(words)) if words else []


def completion_text(message: str, max_tokens=None) -> str:
    return "".join(completion_chunks(message, max_tokens))


def pause(message: str) -> float:
    value = marker(message, "pause")
    try:
        return max(0.0, float(value)) if value else 0.0
    except ValueError:
        return 0.0


def token_usage(message: str, chunks: list[str]) -> dict:
    prompt = len(message.split())
    return {"prompt_tokens": prompt, "completion_tokens": len(chunks), "total_tokens": prompt + len(chunks)}


def execution_time_ms(chunks: list[str]) -> int:
    return MS_PER_CHUNK * len(chunks)


def failure(message: str) -> dict | None:
    """The provider error a message asks for, as the error record of a stream; None for no error.

    Keys: "status", "error", "message", "error_kind", "provider", "provider_status" and,
    for a rate limit, "retry_after_secs".
    """
    given = marker(message, "error")
    if given is None:
        return None
    status = int(given) if given.isdigit() and 400 <= int(given) <= 599 else 500
    error = {"status": status, "error": "fake model failure", "message": f"The fake model failed ({status})",
             "error_kind": "rate_limit" if status == 429 else "provider_error", "provider": PROVIDER,
             "provider_status": status}
    if status == 429:
        wait = marker(message, "retry_after")
        error["retry_after_secs"] = int(wait) if wait and wait.isdigit() else DEFAULT_RETRY_AFTER
    return error


def embedding_dimensions(model: str) -> int:
    """A model named "...-N" embeds in N dimensions (1 to 4096); any other in 8."""
    _, _, suffix = model.rpartition("-")
    if suffix.isdigit() and 1 <= int(suffix) <= MAX_EMBED_DIMENSIONS:
        return int(suffix)
    return EMBED_DIMENSIONS


def embedding(text: str, model: str = EMBED_MODEL) -> list[float]:
    """Component i is the i-th big-endian 16-bit word of SHA-256(model, NUL, text, NUL, block)
    mapped onto [-1, 1] and rounded to 6 decimals; blocks count from 0, 16 words each."""
    dimensions = embedding_dimensions(model)
    vector: list[float] = []
    block = 0
    while len(vector) < dimensions:
        digest = hashlib.sha256(f"{model}\0{text}\0{block}".encode()).digest()
        vector.extend(round(word / 32767.5 - 1, 6) for word in struct.unpack(">16H", digest))
        block += 1
    return vector[:dimensions]
