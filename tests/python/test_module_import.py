"""The import contract: names, order, classes that cannot be built or extended."""

import subprocess
import sys
import textwrap

import pytest

import marlune_client
import _marlune_client as native

PUBLIC_NAMES = [
    "Client",
    "WebSocketClient",
    "SubscriptionReceiver",
    "ChatStreamReceiver",
    "RateLimitInfo",
    "SerializationFormat",
    "HealthStatus",
    "RateLimitError",
    "extract_record_id",
    "parse_health_status",
]
CLASSES = PUBLIC_NAMES[:7]


def test_all_lists_the_registered_names_in_registration_order():
    assert native.__all__ == PUBLIC_NAMES
    assert marlune_client.__all__ == PUBLIC_NAMES
    for name in PUBLIC_NAMES:
        assert getattr(marlune_client, name) is getattr(native, name)
    assert native.__doc__ == "Marlune Python module"


def test_the_installed_metadata_carries_the_package_version_and_what_ci_tests():
    from importlib import metadata

    meta = metadata.metadata("marlune-client")
    assert meta["Version"] == marlune_client.__version__
    assert meta["Requires-Python"] == ">=3.11"
    classifiers = meta.get_all("Classifier")
    assert "Typing :: Typed" in classifiers
    tested = {c.rsplit(" ", 1)[1] for c in classifiers if c.startswith("Programming Language :: Python :: 3.")}
    assert "%d.%d" % sys.version_info[:2] in tested


def test_the_module_is_top_level_and_the_package_hands_out_its_very_objects(tmp_path):
    script = textwrap.dedent(
        """
        import os, sys
        import _marlune_client
        import marlune_client
        print(_marlune_client.__name__, _marlune_client.__spec__.name)
        print(os.path.dirname(_marlune_client.__file__) in sys.path)
        print(all(getattr(marlune_client, n) is getattr(_marlune_client, n) for n in _marlune_client.__all__))
        print(marlune_client._marlune_client is _marlune_client)
        print(sorted(name for name in sys.modules if name.endswith("_marlune_client")))
        """
    )
    # Outside the checkout, whose source folder would shadow the installed package.
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "_marlune_client _marlune_client",
        "True",
        "True",
        "True",
        "['_marlune_client']",
    ]


def test_import_starts_no_thread_and_opens_no_descriptor(tmp_path):
    script = textwrap.dedent(
        """
        import os
        tasks = lambda: len(os.listdir('/proc/self/task'))
        fds = lambda: len(os.listdir('/proc/self/fd'))
        before = (tasks(), fds())
        import marlune_client
        client = marlune_client.Client.new('http://127.0.0.1:9', 'key')
        print(before == (tasks(), fds()))
        """
    )
    # Run outside the checkout, whose source folder would shadow the installed package.
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert out.stdout.strip() == "True", out.stderr


@pytest.mark.parametrize("name", CLASSES)
def test_classes_live_in_builtins_and_cannot_be_constructed(name):
    cls = getattr(native, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(native, name),), {})


def test_class_attributes_cannot_be_replaced():
    with pytest.raises(TypeError):
        native.SerializationFormat.Json = native.SerializationFormat.MessagePack
    with pytest.raises(TypeError):
        native.Client.new = None


def test_rate_limit_error_type():
    error = native.RateLimitError
    assert error.__module__ == "marlune_client"
    assert error.__name__ == "RateLimitError"
    assert error.__doc__ == "Rate limit exceeded"
    assert error.__bases__ == (Exception,)


def test_module_functions_are_bound_to_the_module():
    for function in (native.extract_record_id, native.parse_health_status):
        assert function.__module__ == native.__name__
        assert function.__self__ is native


def test_the_test_hooks_stay_out_of_the_public_names():
    assert "_testing" not in native.__all__
    assert not hasattr(marlune_client, "_testing")
