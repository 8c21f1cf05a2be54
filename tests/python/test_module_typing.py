"""The stubs describe the module well enough for mypy --strict."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _marlune_client as native

EXAMPLE = Path(__file__).with_name("typed_example.py")


def test_typed_example_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    # Outside the checkout: the installed package (with its stubs) is what users get.
    example = shutil.copy(EXAMPLE, tmp_path / "typed_example.py")
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(example)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


# The native module is a single file at the top of site-packages, so its stub
# ships as a stub-only package beside it (the form type checkers look for).
STUB = Path(native.__file__).parent / "_marlune_client-stubs" / "__init__.pyi"


def test_stub_names_match_the_module():
    assert STUB.exists()
    text = STUB.read_text()
    for name in native.__all__:
        assert f"class {name}" in text or f"def {name}(" in text
    for name in ("new", "refresh_token", "clear_token_cache"):
        assert hasattr(native.Client, name) and f"def {name}(" in text
