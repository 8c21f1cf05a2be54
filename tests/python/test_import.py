import importlib


def test_module_imports_from_the_package():
    native = importlib.import_module("marlune_client._marlune_client")
    package = importlib.import_module("marlune_client")
    assert package._marlune_client is native
