"""Loopback benchmark: our client against the HTTP clients a user would pick instead,
and wrk as the limit, all against one canned-answer nginx, in one run.

Every measurement is a process of its own; the clients take turns at each point
(A B C A B C ...) so that a noisy machine slows them alike and the ratios hold.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import time

import fixture

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = ["aiohttp", "pyreqwest", "rnet"]
CASES = {
    # case: (calls in flight, upper bound of measured calls, warm-up calls)
    "find_by_id": ([1, 16, 64, 256], 200_000, 300),
    "insert_json": ([1, 16, 64, 256], 200_000, 300),
    "insert_msgpack": ([1, 16, 64, 256], 200_000, 300),
    "find_10k": ([1, 4, 16], 400, 8),
}
PEER_MODULES = {"aiohttp": ["aiohttp", "orjson", "msgpack"], "pyreqwest": ["pyreqwest", "orjson", "msgpack"],
                "rnet": ["rnet", "orjson", "msgpack"]}


def split_client(client: str) -> tuple[str, dict]:
    """"ours:N" is our client with a run time of N threads (MARLUNE_RUNTIME_THREADS)."""
    if client.startswith("ours:"):
        return "ours", {"MARLUNE_RUNTIME_THREADS": client.split(":", 1)[1]}
    return client, {}


def available(client: str) -> bool:
    client, _ = split_client(client)
    if client == "ours":
        return True
    code = "; ".join(f"import {m}" for m in PEER_MODULES[client])
    return subprocess.run([sys.executable, "-c", code], capture_output=True).returncode == 0


def run_worker(client, case, concurrency, base_url, calls, warmup, duration) -> dict:
    client, env = split_client(client)
    cmd = [sys.executable, os.path.join(HERE, "loopback_worker.py"), "--client", client, "--case", case,
           "--concurrency", str(concurrency), "--base-url", base_url, "--calls", str(calls),
           "--warmup", str(warmup), "--duration", str(duration)]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60, cwd=HERE,
                              env={**os.environ, **env})
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def wrk_script(folder: str, case: str, token: str) -> str:
    import msgpack
    method, ctype, body = {
        "find_by_id": ("GET", "application/json", None),
        "insert_json": ("POST", "application/json",
                        json.dumps(fixture.insert_body(), separators=(",", ":")).encode()),
        "insert_msgpack": ("POST", "application/msgpack", msgpack.packb(fixture.insert_body())),
        "find_10k": ("POST", "application/json",
                     b'{"bypass_cache":null,"select_fields":null,"exclude_fields":null}'),
    }[case]
    lua_body = "nil" if body is None else '"' + "".join(f"\\{b:03d}" for b in body) + '"'
    path = os.path.join(folder, f"wrk_{case}.lua")
    with open(path, "w") as f:
        f.write(f'wrk.method = "{method}"\nwrk.body = {lua_body}\n'
                f'wrk.headers["Authorization"] = "Bearer {token}"\n'
                f'wrk.headers["Content-Type"] = "{ctype}"\nwrk.headers["Accept"] = "{ctype}"\n')
    return path


def run_wrk(nginx, case, concurrency, duration) -> dict:
    target = {"find_by_id": f"/api/find/{fixture.COLLECTION}/{fixture.RECORD_ID}",
              "find_10k": f"/api/find/{fixture.COLLECTION}"}.get(case, f"/api/insert/{fixture.COLLECTION}")
    script = wrk_script(nginx.folder, case, fixture.jwt())
    threads = min(concurrency, 4)
    cmd = ["wrk", "-t", str(threads), "-c", str(concurrency), "-d", f"{max(1, round(duration))}s",
           "-s", script, nginx.base_url + target]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return {"error": str(e)}
    m = re.search(r"Requests/sec:\s*([\d.]+)", done.stdout)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    if not m or bad:
        return {"error": done.stdout[-300:] + done.stderr[-300:]}
    return {"client": "wrk", "case": case, "concurrency": concurrency, "calls_per_s": float(m.group(1))}


def median_of(runs: list[dict], key: str):
    values = [r[key] for r in runs if key in r]
    return statistics.median(values) if values else None


def summarize(results: list[dict], clients: list[str]) -> dict:
    table = {}
    for r in results:
        table.setdefault((r["case"], r["concurrency"]), {}).setdefault(r["client"], []).append(r)
    out = {}
    for key, by_client in table.items():
        out[key] = {}
        for client in clients + ["wrk"]:
            runs = [r for r in by_client.get(client, []) if "error" not in r]
            errors = [r["error"] for r in by_client.get(client, []) if "error" in r]
            out[key][client] = {k: median_of(runs, k) for k in
                                ("calls_per_s", "loop_cpu_us", "process_cpu_us", "peak_rss_mb")}
            out[key][client]["rounds"] = len(runs)
            out[key][client]["error"] = errors[0] if errors and not runs else None
    return out


def fmt(v, digits=0):
    if v is None:
        return "–"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def markdown(summary: dict, clients: list[str], unavailable: list[str], header: str) -> str:
    lines = [header, ""]
    if unavailable:
        lines += [f"Not available (did not install or import): {', '.join(unavailable)}.", ""]
    lines += ["### Ratios of calls per second (ours ÷ other)", ""]
    measured = {c for row in summary.values() for c, r in row.items() if r["rounds"] or r["error"]}
    others = [c for c in clients + ["wrk"] if c != "ours" and c in measured]
    lines += ["| case | in flight | " + " | ".join(f"ours/{o}" for o in others) + " |",
              "|---|---:|" + "---:|" * len(others)]
    for (case, conc), row in sorted(summary.items(), key=lambda kv: (list(CASES).index(kv[0][0]), kv[0][1])):
        ours = row.get("ours", {}).get("calls_per_s")
        cells = []
        for o in others:
            theirs = row.get(o, {}).get("calls_per_s")
            cells.append(f"{ours / theirs:.2f}×" if ours and theirs else "–")
        lines.append(f"| {case} | {conc} | " + " | ".join(cells) + " |")
    lines += ["", "### Per client", "",
              "| case | in flight | client | calls/s | loop-thread CPU µs/call | process CPU µs/call | peak RSS MB | ours ÷ this |",
              "|---|---:|---|---:|---:|---:|---:|---:|"]
    for (case, conc), row in sorted(summary.items(), key=lambda kv: (list(CASES).index(kv[0][0]), kv[0][1])):
        ours = row.get("ours", {}).get("calls_per_s")
        for client in clients + ["wrk"]:
            r = row.get(client)
            if r is None or (not r["rounds"] and not r["error"]):
                continue
            if r["error"]:
                lines.append(f"| {case} | {conc} | {client} | failed: {r['error'][:80]} | | | | |")
                continue
            ratio = "" if client == "ours" or not ours or not r["calls_per_s"] else f"{ours / r['calls_per_s']:.2f}×"
            lines.append(f"| {case} | {conc} | {client} | {fmt(r['calls_per_s'])} | {fmt(r['loop_cpu_us'], 1)} | "
                         f"{fmt(r['process_cpu_us'], 1)} | {fmt(r['peak_rss_mb'], 1)} | {ratio} |")
    return "\n".join(lines) + "\n"


def chart(summary: dict, clients: list[str], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cases = [c for c in CASES if any(k[0] == c for k in summary)]
    fig, axes = plt.subplots(2, len(cases), figsize=(4.5 * len(cases), 8), squeeze=False)
    for col, case in enumerate(cases):
        points = sorted(k[1] for k in summary if k[0] == case)
        for client in clients + ["wrk"]:
            rate = [summary[(case, p)].get(client, {}).get("calls_per_s") for p in points]
            cpu = [summary[(case, p)].get(client, {}).get("process_cpu_us") for p in points]
            style = dict(marker="o", linestyle="--" if client == "wrk" else "-", label=client,
                         linewidth=2.5 if client == "ours" else 1.2)
            if any(v is not None for v in rate):
                axes[0][col].plot(points, [v if v is not None else float("nan") for v in rate], **style)
            if client != "wrk" and any(v is not None for v in cpu):
                axes[1][col].plot(points, [v if v is not None else float("nan") for v in cpu], **style)
        for row, label in ((0, "calls per second"), (1, "process CPU µs per call")):
            ax = axes[row][col]
            ax.set_xscale("log", base=2)
            ax.set_yscale("log")
            ax.set_xticks(points, [str(p) for p in points])
            ax.set_xlabel("calls in flight")
            ax.set_ylabel(label)
            ax.grid(True, which="both", alpha=0.3)
        axes[0][col].set_title(case)
    axes[0][0].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--smoke", action="store_true", help="a few hundred calls, ours and aiohttp, 16 in flight, no chart")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--duration", type=float, default=1.0, help="seconds per measurement (upper bound)")
    p.add_argument("--clients", default="ours," + ",".join(PEERS),
                   help="comma-separated; ours:N runs our client with N run-time threads")
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--concurrency", default="", help="comma-separated; overrides each case's list")
    p.add_argument("--no-wrk", action="store_true")
    p.add_argument("--out", default=os.path.join(HERE, "..", "build", "bench-results"))
    args = p.parse_args()

    clients = args.clients.split(",")
    cases = {c: CASES[c] for c in args.cases.split(",")}
    rounds, duration = args.rounds, args.duration
    if args.smoke:
        # Its own folder: a smoke run never replaces the figures of a full run.
        args.out = os.path.join(args.out, "smoke")
        clients, rounds, duration = ["ours", "aiohttp"], 1, 5.0
        cases = {"find_by_id": ([16], 300, 50), "insert_json": ([16], 300, 50),
                 "insert_msgpack": ([16], 300, 50), "find_10k": ([2], 4, 2)}
    if args.concurrency:
        wanted = [int(x) for x in args.concurrency.split(",")]
        cases = {c: (wanted, n, w) for c, (_, n, w) in cases.items()}
    unavailable = [c for c in clients if not available(c)]
    clients = [c for c in clients if c not in unavailable]
    use_wrk = not args.smoke and not args.no_wrk
    if use_wrk and subprocess.run(["sh", "-c", "command -v wrk"], capture_output=True).returncode != 0:
        unavailable.append("wrk")
        use_wrk = False

    results = []
    started = time.monotonic()
    with fixture.Nginx() as nginx:
        for case, (points, calls, warmup) in cases.items():
            for conc in points:
                for rnd in range(rounds):
                    # The first client of a round changes from round to round, so none always runs first.
                    order = clients[rnd % len(clients):] + clients[:rnd % len(clients)]
                    for client in order:
                        r = run_worker(client, case, conc, nginx.base_url, calls, warmup, duration)
                        r.update(client=client, case=case, concurrency=conc)
                        results.append(r)
                        shown = r.get("error") or f"{r['calls_per_s']:,.0f} calls/s"
                        print(f"[{time.monotonic() - started:6.1f}s] {case:15} {conc:4} {client:10} {shown}", flush=True)
                    if use_wrk:
                        r = run_wrk(nginx, case, conc, duration)
                        r.update(client="wrk", case=case, concurrency=conc)
                        results.append(r)
                        shown = r.get("error") or f"{r['calls_per_s']:,.0f} calls/s"
                        print(f"[{time.monotonic() - started:6.1f}s] {case:15} {conc:4} {'wrk':10} {shown}", flush=True)

    failed = [r for r in results if "error" in r]
    summary = summarize(results, clients)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    header = (f"Loopback benchmark, {stamp}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
              f"{rounds} round(s), medians; up to {duration:g} s per measurement.")
    text = markdown(summary, clients, unavailable, header)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "loopback.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "loopback.json"), "w") as f:
        json.dump(results, f, indent=1)
    print()
    print(text)
    if not args.smoke:
        chart(summary, clients, os.path.join(args.out, "loopback.png"))
        print(f"chart: {os.path.normpath(os.path.join(args.out, 'loopback.png'))}")
    if args.smoke:
        # The smoke run checks that every client and case still runs, never how fast.
        ok = not failed and all(r.get("calls", 0) > 0 for r in results)
        print("smoke: " + ("ok" if ok else "FAILED"))
        return 0 if ok else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
