"""Writes the module's method docstrings into its stub, where editors show them.

Run with the built module importable:

    .venv/bin/python scripts/sync-stub-docstrings.py

Each method that the stub declares in the classes below gets, as its body in
place of `...`, the docstring the module gives it at run time (the text after
its text signature), verbatim. Every other line of the stub (comments,
signatures, the class docstrings) stays as it is, and a second run changes
nothing. The texts themselves live in the C++ method tables: change them there,
rebuild, and run this again.
"""

import ast
import inspect
import re
import sys
from pathlib import Path

import _marlune_client as native

STUB = Path(__file__).resolve().parent.parent / "_marlune_client-stubs" / "__init__.pyi"
CLASSES = ("Client", "WebSocketClient", "SubscriptionReceiver", "ChatStreamReceiver")


def literal(doc: str, indent: str) -> str:
    """doc as a triple-quoted literal whose value is doc again, its later lines
    indented to the method body (the indentation that docstring cleaning takes off)."""
    text = doc.replace("\\", "\\\\")
    # Three quotes in a row would end the literal, and so would quotes that run
    # into the closing ones of a one-line literal.
    text = re.sub(r'"{3,}|"+$', lambda run: '\\"' * len(run.group()), text)
    first, *rest = text.split("\n")
    if not rest:
        return f'"""{first}"""'
    body = "".join(f"\n{indent}{line}" if line else "\n" for line in rest)
    return f'"""{first}{body}\n{indent}"""'


def edits(source: bytes, tree: ast.Module):
    """(start, end, replacement) byte ranges: each documented method's body."""
    line_starts = [0]
    for line in source.splitlines(keepends=True):
        line_starts.append(line_starts[-1] + len(line))

    def offset(line: int, column: int) -> int:  # ast columns count UTF-8 bytes
        return line_starts[line - 1] + column

    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name not in CLASSES:
            continue
        runtime_class = getattr(native, node.name)
        for item in node.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            where = f"{node.name}.{item.name}"
            if not hasattr(runtime_class, item.name):
                sys.exit(f"{STUB}: {where} is not a member of the module")
            doc = inspect.getdoc(getattr(runtime_class, item.name))
            if doc is None:
                continue
            body = item.body[0]
            if len(item.body) != 1 or not (isinstance(body, ast.Expr) and isinstance(body.value, ast.Constant)) or (
                body.value.value is not Ellipsis and not isinstance(body.value.value, str)
            ):
                sys.exit(f"{STUB}: the body of {where} is neither `...` nor a docstring")
            indent = " " * (item.col_offset + 4)
            start = offset(body.lineno, body.col_offset)
            end = offset(body.end_lineno, body.end_col_offset)
            text = literal(doc, indent).encode()
            if source[line_starts[body.lineno - 1] : start].strip():
                # `def ...: ...` on one line: the docstring goes on a line of its own.
                start = source.rindex(b":", 0, start) + 1
                text = b"\n" + indent.encode() + text
            yield start, end, text


def main() -> None:
    source = STUB.read_bytes()
    updated = source
    for start, end, text in sorted(edits(source, ast.parse(source)), reverse=True):
        updated = updated[:start] + text + updated[end:]
    if updated == source:
        print(f"{STUB}: up to date")
        return
    STUB.write_bytes(updated)
    print(f"{STUB}: docstrings written")


if __name__ == "__main__":
    main()
