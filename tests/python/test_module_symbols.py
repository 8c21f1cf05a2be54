"""The module's dynamic symbol table holds its init function and nothing else:
a symbol left visible (the run time's service ids above all, which glibc makes
process-wide as unique symbols, `u` in nm's listing) would be shared with any
other library in the process that carries its own copy of the same code."""

import shutil
import subprocess

import pytest

import _marlune_client as native


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert exported == ["PyInit__marlune_client"], f"{len(exported)} symbols exported, e.g. {exported[:5]}"
