"""Waiting for what arrives on its own time: the stand-in server's state after
a close, a cancellation or a call whose future was dropped, a write read back
on another connection, the module's counters after a call ends. A test polls
its condition; the bound only turns a hang into a failure, so it is generous
(a loaded machine, a sanitised build) and never a timing."""

import asyncio
import inspect

BOUND_SECS = 20.0
POLL_SECS = 0.01


async def eventually(condition, timeout=BOUND_SECS, describe=None):
    """Polls `condition()`, a function or a coroutine function, until it gives
    a true value, and returns that value. Fails once `timeout` seconds have
    passed without it, with `describe()` in the message when given."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        value = condition()
        if inspect.isawaitable(value):
            value = await value
        if value:
            return value
        if loop.time() >= deadline:
            detail = f": {describe()}" if describe is not None else ""
            raise AssertionError(f"condition not reached within {timeout} s{detail}")
        await asyncio.sleep(POLL_SECS)
