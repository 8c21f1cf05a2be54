"""Thousands of cancelled calls of every kind (REST, WebSocket, receivers'
recv) leave no call running, no task behind, and everything still working.
The full 100,000-call storm, with its memory figure, is bench/cancel_storm.py."""

import json
import subprocess
import sys
from pathlib import Path

STORM = Path(__file__).resolve().parents[2] / "bench" / "cancel_storm.py"


def test_a_storm_of_cancelled_calls_leaves_nothing_running():
    out = subprocess.run([sys.executable, str(STORM), "--calls", "3000"], capture_output=True, text=True,
                         cwd=STORM.parents[1], timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    figures = json.loads(out.stdout.splitlines()[-1])
    assert figures["calls"] >= 3000
    assert (figures["running_bodies"], figures["pending_calls"], figures["leftover_tasks"]) == (0, 0, 0), figures
