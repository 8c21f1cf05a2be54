"""The stubs describe the module well enough for mypy --strict."""

import ast
import inspect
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

KINDS = inspect.Parameter


def stub_tree():
    assert STUB.exists()
    return ast.parse(STUB.read_text())


def decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def stub_parameters(node):
    """(name, kind, default as written) of a stub function, in order."""
    a = node.args
    positional = [(arg, KINDS.POSITIONAL_ONLY) for arg in a.posonlyargs] + [
        (arg, KINDS.POSITIONAL_OR_KEYWORD) for arg in a.args
    ]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [(arg.arg, kind, default) for (arg, kind), default in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, KINDS.VAR_POSITIONAL, None))
    params += [(arg.arg, KINDS.KEYWORD_ONLY, default) for arg, default in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, KINDS.VAR_KEYWORD, None))
    return [(name, kind, None if default is None else ast.unparse(default)) for name, kind, default in params]


def runtime_parameters(function):
    return [
        (p.name, p.kind, None if p.default is KINDS.empty else repr(p.default))
        for p in inspect.signature(function).parameters.values()
    ]


def without_self(params):
    # The receiver is positional-only at run time ("$self") and plain in the stub.
    assert params and params[0][0] == "self", params
    return params[1:]


def stub_members():
    """{owner: {name: node}} for the module (owner None) and each class of the stub."""
    members = {None: {}}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            members[None][node.name] = node
        elif isinstance(node, ast.ClassDef):
            members[node.name] = {
                (item.name if isinstance(item, ast.FunctionDef) else item.target.id): item
                for item in node.body
                if isinstance(item, ast.FunctionDef) or isinstance(item, ast.AnnAssign)
            }
    return members


def test_stub_declares_exactly_the_names_of_the_module():
    members = stub_members()
    assert set(members) - {None} | set(members[None]) == set(native.__all__)
    for name in native.__all__:
        runtime = getattr(native, name)
        if not isinstance(runtime, type) or issubclass(runtime, BaseException):
            continue
        public = {attribute for attribute in vars(runtime) if not attribute.startswith("_")}
        declared = {attribute for attribute in members[name] if not attribute.startswith("_")}
        assert declared == public, name


def test_stub_signatures_match_the_module():
    checked = 0
    for owner, members in stub_members().items():
        scope = native if owner is None else getattr(native, owner)
        for name, node in members.items():
            if not isinstance(node, ast.FunctionDef):
                continue
            where = f"{owner}.{name}" if owner else name
            runtime = inspect.getattr_static(scope, name)
            if "property" in decorators(node):
                assert inspect.isdatadescriptor(runtime) and not callable(runtime), where
                continue
            stub = stub_parameters(node)
            actual = runtime_parameters(getattr(scope, name))
            if owner is not None:
                assert ("staticmethod" in decorators(node)) == isinstance(runtime, staticmethod), where
                if not isinstance(runtime, staticmethod):
                    stub, actual = without_self(stub), without_self(actual)
            assert stub == actual, where
            checked += 1
    assert checked > len(native.__all__)  # the methods were reached, not only the module functions


def test_stub_methods_carry_their_runtime_docstrings():
    # Editors show the stub's docstrings on hover; scripts/sync-stub-docstrings.py
    # writes them from the module.
    members = stub_members()
    for owner in ("Client", "WebSocketClient", "SubscriptionReceiver", "ChatStreamReceiver"):
        for name, node in members[owner].items():
            if isinstance(node, ast.FunctionDef):
                runtime = inspect.getdoc(getattr(getattr(native, owner), name))
                assert ast.get_docstring(node) == runtime, f"{owner}.{name}: run scripts/sync-stub-docstrings.py"
