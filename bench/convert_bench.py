"""Conversion micro-benchmarks: Python dicts to wire bytes and back, ours against
orjson and msgpack on the same records (10 fields each), without the network.

What each figure of ours covers (through hidden helpers of _marlune_client._testing,
which run the client's own conversion steps in one call, with the GIL held):
  encode: list of dicts -> one JSON array or MessagePack array of records, written
          straight from the dicts (the client's request-body writer) -> bytes object
  decode: bytes -> the compact form a worker thread reads an answer into (JSON text
          to MessagePack; MessagePack answers skip this step) -> list of dicts (the
          step done on the loop thread)
"before" is the path the client took until these writers and readers came: dicts
-> records -> bytes, and bytes -> records -> dicts, still there as the reference
the new paths are tested against.
The peers: orjson.dumps / orjson.loads, msgpack.packb / msgpack.unpackb of the
same list. Times are the best of several runs, garbage collection off (as timeit).
"""

from __future__ import annotations

import argparse
import datetime
import gc
import os
import sys
import time

import msgpack
import orjson

import fixture

from _marlune_client import _testing


def best(fn, arg, runs: int, inner: int) -> float:
    """Seconds per call, the best of `runs` batches of `inner` calls."""
    times = []
    gc.collect()
    gc.disable()
    try:
        for _ in range(runs):
            t0 = time.perf_counter()
            for _ in range(inner):
                fn(arg)
            times.append((time.perf_counter() - t0) / inner)
    finally:
        gc.enable()
    return min(times)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="1000,100000")
    p.add_argument("--out", default="")
    args = p.parse_args()

    rows = []
    phase_rows = []
    for n in (int(s) for s in args.sizes.split(",")):
        records = [fixture.record(i) for i in range(n)]
        as_json = orjson.dumps(records)
        as_msgpack = msgpack.packb(records)
        # Same data either way: ours must read what the peers wrote and write what they read.
        assert orjson.loads(_testing.encode_records(records, False)) == records
        assert msgpack.unpackb(_testing.encode_records(records, True)) == records
        assert _testing.decode_records(as_json, False) == records
        assert _testing.decode_records(as_msgpack, True) == records
        before = {
            "encode JSON": lambda r: _testing.encode_records_by_writer(r, False),
            "encode MessagePack": lambda r: _testing.encode_records_by_writer(r, True),
            "decode JSON": lambda b: _testing.decode_records_by_reader(b, False),
            "decode MessagePack": lambda b: _testing.decode_records_by_reader(b, True),
        }
        runs, inner = (7, max(1, 200_000 // n)) if n <= 10_000 else (5, 1)
        cases = [
            ("encode JSON", lambda r: _testing.encode_records(r, False), orjson.dumps, records, "orjson.dumps"),
            ("encode MessagePack", lambda r: _testing.encode_records(r, True), msgpack.packb, records, "msgpack.packb"),
            ("decode JSON", lambda b: _testing.decode_records(b, False), orjson.loads, as_json, "orjson.loads"),
            ("decode MessagePack", lambda b: _testing.decode_records(b, True), msgpack.unpackb, as_msgpack,
             "msgpack.unpackb"),
        ]
        for name, ours, peer, data, peer_name in cases:
            t_ours = best(ours, data, runs, inner)
            t_peer = best(peer, data, runs, inner)
            t_before = best(before[name], data, runs, inner)
            rows.append((name, n, t_ours, peer_name, t_peer, t_before))
            print(f"{name:20} {n:7} ours {t_ours * 1e9 / n:8.0f} ns/record  {peer_name:16} "
                  f"{t_peer * 1e9 / n:8.0f} ns/record  ours/peer time {t_ours / t_peer:5.2f}  "
                  f"(before {t_before / t_peer:5.2f})", flush=True)
        for fmt, flag in (("JSON", False), ("MessagePack", True)):
            phases = [min(col) for col in zip(*(_testing.codec_phases(records, flag) for _ in range(runs)))]
            phase_rows.append((fmt, n, phases))

    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines = [f"Conversion micro-benchmarks, {stamp}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
             "records of 10 fields; best of several runs.", "",
             "| conversion | records | ours ns/record | peer | peer ns/record | ours time ÷ peer time "
             "| before ns/record | before ÷ peer |",
             "|---|---:|---:|---|---:|---:|---:|---:|"]
    for name, n, t_ours, peer_name, t_peer, t_before in rows:
        lines.append(f"| {name} | {n:,} | {t_ours * 1e9 / n:,.0f} | {peer_name} | {t_peer * 1e9 / n:,.0f} | "
                     f"{t_ours / t_peer:.2f} | {t_before * 1e9 / n:,.0f} | {t_before / t_peer:.2f} |")
    lines += ["", "Our steps timed apart (ns per record, best of several single passes):", "",
              "| format | records | dicts → bytes | bytes → compact form (worker) | compact form → dicts (loop) |",
              "|---|---:|---:|---:|---:|"]
    for fmt, n, phases in phase_rows:
        lines.append(f"| {fmt} | {n:,} | " + " | ".join(f"{v / n:,.0f}" for v in phases) + " |")
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    if args.out:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
