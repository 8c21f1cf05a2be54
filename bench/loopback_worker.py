"""One client, one case, one number of calls in flight, in a process of its own.

Prints one JSON line: the calls made and what they cost. Calls are driven by
long-lived coroutines (each awaits its next call as soon as the previous one
returns), so the figure is the client's cost and not a scheduler's.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import resource
import sys
import time

import fixture

JSON = "application/json"
MSGPACK = "application/msgpack"
FIND_QUERY: dict = {}
# What our client writes for find(c, {}): the peers send the same bytes.
FIND_BODY = b'{"bypass_cache":null,"select_fields":null,"exclude_fields":null}'


def routes(base: str) -> dict:
    c, i = fixture.COLLECTION, fixture.RECORD_ID
    return {"token": f"{base}/api/auth/token", "one": f"{base}/api/find/{c}/{i}",
            "insert": f"{base}/api/insert/{c}", "find": f"{base}/api/find/{c}"}


def request_of(case: str, urls: dict, dumps, packb):
    """(method, url, content type, body builder, decoder name) of a case for the peers."""
    body = fixture.insert_body()
    if case == "find_by_id":
        return "GET", urls["one"], JSON, None
    if case == "insert_json":
        return "POST", urls["insert"], JSON, lambda: dumps(body)
    if case == "insert_msgpack":
        return "POST", urls["insert"], MSGPACK, lambda: packb(body)
    if case == "find_10k":
        return "POST", urls["find"], JSON, lambda: FIND_BODY
    raise ValueError(case)


# ---------------------------------------------------------------------------
# Clients: each returns (async setup, async call, async close)


async def make_ours(case, base, concurrency):
    from marlune_client import Client, SerializationFormat
    fmt = None if case == "insert_msgpack" else SerializationFormat.Json
    client = Client.new(base, fixture.API_KEY, format=fmt)
    c, i, body = fixture.COLLECTION, fixture.RECORD_ID, fixture.insert_body()
    if case == "find_by_id":
        call = lambda: client.find_by_id(c, i)
    elif case in ("insert_json", "insert_msgpack"):
        call = lambda: client.insert(c, body)
    else:
        call = lambda: client.find(c, FIND_QUERY)
    return call, None


def _peer_parts(case, base):
    import msgpack
    import orjson
    method, url, ctype, build = request_of(case, routes(base), orjson.dumps, msgpack.packb)
    decode = msgpack.unpackb if ctype == MSGPACK else orjson.loads
    return method, url, ctype, build, decode, orjson


async def make_aiohttp(case, base, concurrency):
    import aiohttp
    method, url, ctype, build, decode, orjson = _peer_parts(case, base)
    session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=max(concurrency, 1)))
    async with session.post(routes(base)["token"], data=orjson.dumps({"api_key": fixture.API_KEY}),
                            headers={"Content-Type": JSON}) as r:
        token = orjson.loads(await r.read())["token"]
    headers = {"Authorization": f"Bearer {token}", "Content-Type": ctype, "Accept": ctype}

    async def call():
        data = build() if build else None
        async with session.request(method, url, data=data, headers=headers) as r:
            raw = await r.read()
            if r.status >= 300:
                raise RuntimeError(f"status {r.status}")
            return decode(raw)
    return call, session.close


async def make_pyreqwest(case, base, concurrency):
    from pyreqwest.client import ClientBuilder
    method, url, ctype, build, decode, orjson = _peer_parts(case, base)
    client = ClientBuilder().build()
    r = await client.post(routes(base)["token"]).header("Content-Type", JSON) \
        .body_bytes(orjson.dumps({"api_key": fixture.API_KEY})).build().send()
    token = orjson.loads(bytes(await r.bytes()))["token"]
    headers = {"Authorization": f"Bearer {token}", "Content-Type": ctype, "Accept": ctype}

    async def call():
        builder = client.request(method, url).headers(headers)
        if build:
            builder = builder.body_bytes(build())
        r = await builder.build().send()
        raw = await r.bytes()
        if r.status >= 300:
            raise RuntimeError(f"status {r.status}")
        return decode(memoryview(raw))
    return call, client.close


async def make_rnet(case, base, concurrency):
    import rnet
    method, url, ctype, build, decode, orjson = _peer_parts(case, base)
    client = rnet.Client()
    r = await client.post(routes(base)["token"], headers={"Content-Type": JSON},
                          body=orjson.dumps({"api_key": fixture.API_KEY}))
    token = orjson.loads(await r.bytes())["token"]
    headers = {"Authorization": f"Bearer {token}", "Content-Type": ctype, "Accept": ctype}
    send = client.get if method == "GET" else client.post

    async def call():
        if build:
            r = await send(url, headers=headers, body=build())
        else:
            r = await send(url, headers=headers)
        raw = await r.bytes()
        if r.status >= 300:
            raise RuntimeError(f"status {r.status}")
        return decode(raw)
    return call, None


CLIENTS = {"ours": make_ours, "aiohttp": make_aiohttp, "pyreqwest": make_pyreqwest, "rnet": make_rnet}


def check(case: str, result) -> None:
    if case == "find_10k":
        ok = isinstance(result, list) and len(result) == fixture.FIND_COUNT and result[-1]["visits"] == 9999 * 37
    else:
        ok = isinstance(result, dict) and len(result) == 10 and result["city"] in ("Lyon", "Oslo", "Lima", "Pune")
    if not ok:
        raise RuntimeError(f"unexpected answer: {str(result)[:200]}")


async def measure(args) -> dict:
    call, close = await CLIENTS[args.client](args.case, args.base_url, args.concurrency)
    check(args.case, await call())

    async def drive(limit: int, deadline: float) -> int:
        done = 0

        async def worker():
            nonlocal done
            while done < limit and time.perf_counter() < deadline:
                await call()
                done += 1
        await asyncio.gather(*(worker() for _ in range(args.concurrency)))
        return done

    # Warm-up: every connection the run will use is opened, and caches are hot.
    await drive(max(args.warmup, 2 * args.concurrency), time.perf_counter() + 5)
    check(args.case, await call())

    usage0 = resource.getrusage(resource.RUSAGE_SELF)
    thread0, wall0 = time.thread_time(), time.perf_counter()
    calls = await drive(args.calls, wall0 + args.duration)
    wall1, thread1 = time.perf_counter(), time.thread_time()
    usage1 = resource.getrusage(resource.RUSAGE_SELF)
    if close:
        await close()
    process = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    return {
        "client": args.client, "case": args.case, "concurrency": args.concurrency, "calls": calls,
        "seconds": wall1 - wall0, "calls_per_s": calls / (wall1 - wall0),
        "loop_cpu_us": 1e6 * (thread1 - thread0) / calls, "process_cpu_us": 1e6 * process / calls,
        "peak_rss_mb": usage1.ru_maxrss / 1024,
    }


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True, choices=sorted(CLIENTS))
    p.add_argument("--case", required=True)
    p.add_argument("--concurrency", type=int, required=True)
    p.add_argument("--base-url", required=True)
    p.add_argument("--calls", type=int, default=100_000, help="upper bound of measured calls")
    p.add_argument("--duration", type=float, default=1.0, help="upper bound of the measured phase, seconds")
    p.add_argument("--warmup", type=int, default=200)
    args = p.parse_args()
    print(json.dumps(asyncio.run(measure(args))))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
