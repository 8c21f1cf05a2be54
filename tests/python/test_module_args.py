"""Argument matching and the argument kinds, through Client.new and hidden
helpers that extract one argument of each kind and hand back what they got."""

import asyncio
import enum
import inspect
import socket

import pytest

from marlune_client import Client, SerializationFormat
import _marlune_client as native

hooks = native._testing
URL = "http://127.0.0.1:9"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


class Color(enum.IntEnum):
    RED = 7


class Str(str):
    pass


class Dict(dict):
    pass


def note_of(excinfo):
    return getattr(excinfo.value, "__notes__", [])


ACCEPTED = [
    ("text", "héllo", "héllo"),
    ("text", Str("sub"), "sub"),
    ("flag", True, True),
    ("flag", False, False),
    ("unsigned", 0, 0),
    ("unsigned", 2**64 - 1, 2**64 - 1),
    ("unsigned", Index(5), 5),
    ("unsigned", Color.RED, 7),
    ("unsigned", True, 1),
    ("small_unsigned", 2**32 - 1, 2**32 - 1),
    ("small_signed", -(2**31), -(2**31)),
    ("small_signed", 2**31 - 1, 2**31 - 1),
    ("number", 1.5, 1.5),
    ("number", 3, 3.0),
    ("number", Floaty(), 2.5),
    ("number", Index(4), 4.0),
    ("single_precision", 0.1, 0.10000000149011612),
    ("single_precision", 3.4028235e38, 3.4028234663852886e38),  # rounds to the largest 32-bit float
    ("list_of_text", ["a", "b"], ["a", "b"]),
    ("list_of_text", ("a",), ["a"]),
    ("list_of_text", [], []),
    ("action_triples", [("set", "f", [1])], [("set", "f", [1])]),
    ("object", None, None),
    ("optional_unsigned", None, None),
    ("optional_unsigned", 3, 3),
]


@pytest.mark.parametrize("hook, value, expected", ACCEPTED)
def test_kinds_accept(hook, value, expected):
    result = getattr(hooks, hook)(value)
    assert result == expected
    assert type(result) is type(expected)


def test_dict_and_object_kinds_pass_the_object_itself():
    d = Dict(a=1)
    assert hooks.dict(d) is d
    marker = object()
    assert hooks.object(marker) is marker
    assert hooks.list_of_dict([d, {}])[0] is d
    assert hooks.format(SerializationFormat.Json) == 0
    assert hooks.format(SerializationFormat.MessagePack) == 1


REFUSED = [
    ("text", None, TypeError, "'NoneType' object is not an instance of 'str'"),
    ("text", b"bytes", TypeError, "'bytes' object is not an instance of 'str'"),
    ("text", "\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ("flag", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("flag", None, TypeError, "not an instance of 'bool'"),
    ("unsigned", -1, OverflowError, ""),
    ("unsigned", 2**64, OverflowError, ""),
    ("unsigned", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("unsigned", "1", TypeError, "'str' object cannot be interpreted as an integer"),
    ("small_unsigned", 2**32, OverflowError, ""),
    ("small_unsigned", -1, OverflowError, ""),
    ("small_signed", 2**31, OverflowError, ""),
    ("small_signed", -(2**31) - 1, OverflowError, ""),
    ("small_signed", 2**100, OverflowError, ""),
    ("small_signed", 1.5, TypeError, ""),
    ("number", "1.5", TypeError, ""),
    ("number", None, TypeError, ""),
    ("number", 10**400, OverflowError, ""),
    # A 32-bit float that is no finite number would go out as null.
    ("single_precision", float("nan"), ValueError, "^Out of range float values are not JSON compliant: nan"),
    ("single_precision", float("-inf"), ValueError, "^Out of range float values are not JSON compliant: -inf"),
    ("single_precision", 3.5e38, OverflowError, "^float too large to convert to a 32-bit float"),
    ("dict", None, TypeError, "'NoneType' object is not an instance of 'dict'"),
    ("dict", [("a", 1)], TypeError, "'list' object is not an instance of 'dict'"),
    ("list_of_text", "abc", TypeError, "a str is not accepted where a list of items is expected"),
    ("list_of_text", 5, TypeError, "'int' object is not a sequence"),
    ("list_of_text", {"a": 1}, TypeError, "'dict' object is not a sequence"),
    ("list_of_text", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("list_of_dict", [{}, {}, 3], TypeError, "'int' object is not an instance of 'dict'"),
    ("action_triples", [["set", "f", 1]], TypeError, "'list' object is not an instance of 'tuple'"),
    ("action_triples", [("set", "f")], ValueError, "expected a tuple of length 3, got one of length 2"),
    ("action_triples", [("set", 1, 1)], TypeError, "'int' object is not an instance of 'str'"),
    ("text_dict_pair", ("id", []), TypeError, "'list' object is not an instance of 'dict'"),
    ("format", 0, TypeError, "'int' object is not an instance of 'SerializationFormat'"),
    ("format", None, TypeError, ""),
    ("optional_unsigned", -5, OverflowError, ""),
]


@pytest.mark.parametrize("hook, value, error, message", REFUSED)
def test_kinds_refuse_with_the_parameter_named_in_a_note(hook, value, error, message):
    with pytest.raises(error, match=message or None) as excinfo:
        getattr(hooks, hook)(value)
    assert note_of(excinfo) == ["while processing 'value'"]


# -- Client.new ---------------------------------------------------------------


def test_new_defaults():
    config = hooks.client_config(Client.new(URL, "key"))
    assert config == {
        "base_url": URL,
        "use_msgpack": True,
        "should_retry": True,
        "max_retries": 3,
        "schema_cache": False,
        "schema_cache_ttl_secs": 300,
        "schema_cache_max": 100,
    }


def test_new_takes_every_setting_by_position_and_by_keyword():
    args = (URL, "key", False, 7, 5, SerializationFormat.Json, True, 60, 10)
    by_position = hooks.client_config(Client.new(*args))
    names = list(inspect.signature(Client.new).parameters)
    by_keyword = hooks.client_config(Client.new(**dict(zip(names, args))))
    assert by_position == by_keyword == {
        "base_url": URL,
        "use_msgpack": False,
        "should_retry": False,
        "max_retries": 7,
        "schema_cache": True,
        "schema_cache_ttl_secs": 60,
        "schema_cache_max": 10,
    }


def test_new_format_messagepack_and_none_keep_messagepack():
    for fmt in (SerializationFormat.MessagePack, None):
        assert hooks.client_config(Client.new(URL, "key", format=fmt))["use_msgpack"] is True


def test_new_values_beyond_what_the_transport_counts_are_clamped_not_wrapped():
    config = hooks.client_config(Client.new(URL, "key", max_retries=2**64 - 1))
    assert config["max_retries"] == 2**32 - 1


@pytest.fixture
def stalled_tls_url():
    """An https URL whose server accepts the connection and never answers the
    TLS hello: connecting (the handshake is part of it) never completes."""
    with socket.create_server(("127.0.0.1", 0), backlog=16) as listener:
        yield f"https://127.0.0.1:{listener.getsockname()[1]}"


async def test_new_timeout_secs_ends_a_call_that_cannot_connect(stalled_tls_url):
    client = Client.new(stalled_tls_url, "key", max_retries=0, timeout_secs=1)
    # The default of 30 s would run into the outer limit instead.
    with pytest.raises(RuntimeError, match=r"^Token refresh failed: "):
        await asyncio.wait_for(client.refresh_token(), 10)


async def test_new_timeout_secs_beyond_what_the_transport_counts_means_waiting(stalled_tls_url):
    # Wrapped into a negative or tiny span, it would end the call at once.
    client = Client.new(stalled_tls_url, "key", max_retries=0, timeout_secs=2**64 - 1)
    call = client.refresh_token()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(asyncio.shield(call), 1.5)
    assert not call.done()
    call.cancel()


@pytest.mark.parametrize("name", ["should_retry", "max_retries", "timeout_secs", "schema_cache"])
def test_new_refuses_none_where_a_value_is_required(name):
    with pytest.raises(TypeError) as excinfo:
        Client.new(URL, "key", **{name: None})
    assert note_of(excinfo) == [f"while processing '{name}'"]


def test_new_accepts_none_for_the_optional_settings_as_if_left_out():
    given_none = Client.new(URL, "key", schema_cache_ttl_secs=None, schema_cache_max=None, format=None)
    left_out = Client.new(URL, "key")
    assert hooks.client_config(given_none) == hooks.client_config(left_out)
    assert hooks.client_config(given_none)["schema_cache_ttl_secs"] == 300


def test_new_bad_values():
    with pytest.raises(OverflowError) as excinfo:
        Client.new(URL, "key", max_retries=-1)
    assert note_of(excinfo) == ["while processing 'max_retries'"]
    with pytest.raises(TypeError) as excinfo:
        Client.new(URL, "key", format=0)
    assert note_of(excinfo) == ["while processing 'format'"]


def test_the_first_bad_parameter_in_signature_order_is_reported():
    with pytest.raises(TypeError) as excinfo:
        Client.new(URL, "key", schema_cache=1, should_retry="yes")
    assert note_of(excinfo) == ["while processing 'should_retry'"]


def test_new_unparsable_url_raises_runtime_error():
    with pytest.raises(RuntimeError, match=r"^Failed to create client: Invalid URL: "):
        Client.new("not a url", "key")


MATCHING = [
    ((), {}, "Client.new() missing 2 required positional arguments: 'base_url' and 'api_key'"),
    ((URL,), {}, "Client.new() missing 1 required positional argument: 'api_key'"),
    ((URL, "k", True, 3, 30, None, False, None, None, "extra"), {},
     "Client.new() takes from 2 to 9 positional arguments but 10 were given"),
    ((URL, "k"), {"bogus": 1}, "Client.new() got an unexpected keyword argument 'bogus'"),
    ((URL, "k"), {"base_url": URL}, "Client.new() got multiple values for argument 'base_url'"),
]


@pytest.mark.parametrize("args, kwargs, message", MATCHING)
def test_argument_matching_errors(args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        Client.new(*args, **kwargs)
    assert str(excinfo.value) == message
    assert note_of(excinfo) == []


def test_method_without_parameters_refuses_arguments_before_any_loop_is_needed():
    client = Client.new(URL, "key")
    with pytest.raises(TypeError, match="takes no arguments"):
        client.refresh_token(1)
    with pytest.raises(TypeError):
        client.clear_token_cache(force=True)


TEXT_SIGNATURES = [
    (Client.new, "(base_url, api_key, should_retry=True, max_retries=3, timeout_secs=30, format=None, "
                 "schema_cache=False, schema_cache_ttl_secs=None, schema_cache_max=None)"),
    (Client.refresh_token, "($self)"),
    (Client.clear_token_cache, "($self)"),
    (native.extract_record_id, "(record, extra_candidates=None)"),
    (native.parse_health_status, "(body)"),
]


@pytest.mark.parametrize("function, signature", TEXT_SIGNATURES)
def test_text_signatures_come_from_the_parameter_tables(function, signature):
    assert function.__text_signature__ == signature
    assert function.__doc__.strip()
    inspect.signature(function)  # parses


# -- the awaitable-method rows (through a hidden row, Client's data methods come later) --


async def test_awaitable_rows_match_extract_convert_then_start():
    assert await hooks.async_echo(5, {"a": [1]}) == (5, None, {"a": [1]})
    assert await hooks.async_echo(record={}, label="x", value=2**64 - 1) == (2**64 - 1, "x", {})
    assert hooks.async_echo.__text_signature__ == "($self, value, record, label=None)"


async def test_awaitable_rows_raise_at_the_call_in_the_order_of_the_checks():
    with pytest.raises(TypeError, match=r"^_testing\.async_echo\(\) takes from 2 to 3 positional arguments"):
        hooks.async_echo(1, {}, None, 4)
    with pytest.raises(OverflowError) as excinfo:
        hooks.async_echo(-1, {"bad": (1,)})
    assert note_of(excinfo) == ["while processing 'value'"]
    # The converter's own error, without a note.
    with pytest.raises(ValueError, match="^Unsupported Python type: 'tuple'$") as excinfo:
        hooks.async_echo(1, {"bad": (1,)})
    assert note_of(excinfo) == []
    assert hooks.bridge_stats()["running_bodies"] == 0


def test_without_a_loop_argument_errors_still_come_first():
    with pytest.raises(TypeError) as excinfo:
        hooks.async_echo(1, [])
    assert note_of(excinfo) == ["while processing 'record'"]
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks.async_echo(1, {})


def test_a_required_parameter_that_accepts_none_must_still_be_passed():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'value'"):
        hooks.required_optional()
    assert hooks.required_optional(None) is None
    assert hooks.required_optional(True) is True
