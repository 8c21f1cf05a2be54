"""The stubs describe the module well enough for mypy --strict."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from marlune_client import _marlune_client as native

EXAMPLE = Path(__file__).with_name("typed_example.py")


def test_typed_example_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    # Outside the checkout: the installed package (with its stubs) is what users get.
    example = shutil.copy(EXAMPLE, tmp_path / "typed_example.py")
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(example)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stub_names_match_the_module():
    stub = Path(native.__file__).with_name("_marlune_client.pyi")
    assert stub.exists()
    text = stub.read_text()
    for name in native.__all__:
        assert f"class {name}" in text or f"def {name}(" in text
    for name in ("new", "refresh_token", "clear_token_cache"):
        assert hasattr(native.Client, name) and f"def {name}(" in text
