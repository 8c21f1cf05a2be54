import sys
from pathlib import Path

import pytest

# Appended, not prepended: the source folder marlune_client/ at the repository root
# must not hide the installed package that carries the built extension.
# `python -m pytest` run from the root puts the current folder first on the
# path; it is moved to the end for the same reason.
_ROOT = str(Path(__file__).resolve().parents[2])
sys.path[:] = [p for p in sys.path if p not in ("", ".", _ROOT)]
sys.path.append(_ROOT)

from devserver.testing import DevServer  # noqa: E402


@pytest.fixture(scope="session")
def devserver_process():
    """One stand-in server for the whole session."""
    with DevServer() as server:
        yield server


@pytest.fixture
def devserver(devserver_process):
    """The session's server with scripts, log, tokens and health back to their defaults."""
    devserver_process.control.reset()
    return devserver_process
