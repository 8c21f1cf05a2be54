"""Numbers that are no int, float or bool (numpy's scalars, a Fraction, any
object with __index__) through every conversion towards the server: records
and JSON take them alike."""

from fractions import Fraction

import pytest

from marlune_client import Client, SerializationFormat
from marlune_client import _marlune_client as native

np = pytest.importorskip("numpy")
hooks = native._testing


class Index:
    def __index__(self):
        return 42


class BrokenIndex:
    def __index__(self):
        raise RuntimeError("no index today")


class IndexRefusedFloatTaken:
    """An __index__ that says "no integer" (as numpy's 0-d float array does)."""

    def __index__(self):
        raise TypeError("not an integer")

    def __float__(self):
        return 2.5


TOO_WIDE = (OverflowError, "no float holds it exactly")

# value, its JSON text, its text in a record (the record path's int rules:
# beyond 64 bits signed, a float only when one holds it exactly)
NUMBERS = [
    (np.int8(-3), "-3", "-3"),
    (np.uint8(200), "200", "200"),
    (np.int64(-(2**63)), "-9223372036854775808", "-9223372036854775808"),
    (np.uint64(2**63), "9223372036854775808", "9.223372036854776e18"),
    (np.uint64(2**64 - 1), "18446744073709551615", TOO_WIDE),
    (np.bool_(True), "true", "true"),
    (np.bool_(False), "false", "false"),
    (np.float32(0.1), "0.10000000149011612", "0.10000000149011612"),
    (np.float64(1.5), "1.5", "1.5"),
    (Fraction(1, 3), "0.3333333333333333", "0.3333333333333333"),
    (Index(), "42", "42"),
    (np.array(1.5), "1.5", "1.5"),
    (np.array(-7), "-7", "-7"),
    (np.array(2**63, dtype=np.uint64), "9223372036854775808", "9.223372036854776e18"),
    (IndexRefusedFloatTaken(), "2.5", "2.5"),
]
IDS = [f"{type(n[0]).__name__}-{i}" for i, n in enumerate(NUMBERS)]
ARRAY_HINT = r"; pass a list instead \(\.tolist\(\)\)$"


@pytest.mark.parametrize("value, text, record_text", NUMBERS, ids=IDS)
def test_numbers_convert_alike_as_values_dict_values_and_list_items(value, text, record_text):
    assert hooks.to_json(value) == text
    assert hooks.to_json([value, [value]]) == f"[{text},[{text}]]"
    assert hooks.dict_to_json({"v": value, "l": [value]}) == f'{{"l":[{text}],"v":{text}}}'
    if isinstance(record_text, tuple):
        error, message = record_text
        with pytest.raises(error, match=message):
            hooks.record_json({"v": value})
    else:
        assert hooks.record_json({"v": value, "l": [value]}) == f'{{"v":{record_text},"l":[{record_text}]}}'


class OneItemArray(np.ndarray):
    # As older numpy releases do: an array of one item converts to a float.
    def __float__(self):
        return float(self.item())


# Refused by both paths: a float that JSON cannot hold, an object whose
# __index__ and __float__ both refuse (any exception of its own), arrays, and
# numbers whose __float__ would lose them.
@pytest.mark.parametrize("value, json_error, json_message, record_error, record_message", [
    (np.float32("nan"), ValueError, "^Out of range float values are not JSON compliant: nan$", None, None),
    (np.float16("-inf"), ValueError, "^Out of range float values are not JSON compliant: -inf$", None, None),
    (BrokenIndex(), TypeError, "^Object of type 'BrokenIndex' is not JSON serializable: [^;]*$",
     ValueError, "^Unsupported Python type: 'BrokenIndex'$"),
    (np.array([1, 2]), TypeError, "^Object of type 'ndarray' is not JSON serializable: .*" + ARRAY_HINT,
     ValueError, "^Unsupported Python type: 'ndarray'$"),
    (np.array([1.5]), TypeError, "^Object of type 'ndarray' is not JSON serializable: .*" + ARRAY_HINT,
     ValueError, "^Unsupported Python type: 'ndarray'$"),
    (np.array([1.5]).view(OneItemArray), TypeError,
     "^Object of type 'OneItemArray' is not JSON serializable: .*" + ARRAY_HINT,
     ValueError, "^Unsupported Python type: 'OneItemArray'$"),
    (np.complex128(1 + 2j), TypeError, "^Object of type 'complex128' is not JSON serializable",
     ValueError, "^Unsupported Python type: 'complex128'$"),
    (np.complex64(1), TypeError, "^Object of type 'complex64' is not JSON serializable",
     ValueError, "^Unsupported Python type: 'complex64'$"),
    (np.datetime64("2024-01-01"), TypeError, "^Object of type 'datetime64' is not JSON serializable", None, None),
], ids=["float32-nan", "float16-inf", "broken-index", "int-array", "float-array-of-one",
        "array-of-one-with-a-float", "complex128", "complex64",
        "datetime64"])
def test_numbers_with_no_json_form_are_refused(value, json_error, json_message, record_error, record_message):
    for convert in (hooks.to_json, lambda v: hooks.to_json({"k": [v]}), lambda v: hooks.dict_to_json({"k": v})):
        with pytest.raises(json_error, match=json_message):
            convert(value)
    if record_error is not None:
        with pytest.raises(record_error, match=record_message):
            hooks.record_json({"v": value})


class InterruptedIndex:
    def __index__(self):
        raise KeyboardInterrupt

    def __float__(self):
        return 1.0


def test_an_interrupt_inside_a_number_is_never_taken_for_a_refusal():
    for convert in (hooks.to_json, hooks.dict_to_json, hooks.record_json):
        with pytest.raises(KeyboardInterrupt):
            convert({"v": [InterruptedIndex()]})


# -- on the wire ------------------------------------------------------------------

SENT = [np.int8(-3), np.uint8(200), np.int64(-(2**63)), np.bool_(True), np.bool_(False), np.float32(0.1),
        np.float64(1.5), Fraction(1, 3), Index(), np.array(2.5), np.array(7)]
SENT_TEXT = b"[-3,200,-9223372036854775808,true,false,0.10000000149011612,1.5,0.3333333333333333,42,2.5,7]"


@pytest.mark.parametrize("call, body", [
    pytest.param(lambda c: c.insert("n", {"v": SENT}), b'{"v":' + SENT_TEXT + b"}", id="insert record"),
    pytest.param(lambda c: c.find_one("n", "v", SENT), b'"value":' + SENT_TEXT + b"}", id="find_one value"),
    pytest.param(lambda c: c.kv_set("k", {"v": SENT}), b'{"value":{"v":' + SENT_TEXT + b"}}", id="kv_set value"),
    pytest.param(lambda c: c.goal_create({"v": SENT}), b'{"v":' + SENT_TEXT + b"}", id="goal data"),
    pytest.param(lambda c: c.call_function("f", {"v": SENT}), b'{"v":' + SENT_TEXT + b"}",
                 id="call_function parameters"),
])
async def test_numbers_reach_the_server_exactly(devserver, call, body):
    client = Client.new(devserver.base_url, "key", should_retry=False, format=SerializationFormat.Json)
    try:
        await call(client)
    except RuntimeError:
        pass  # the answer does not matter here, only what was sent
    sent = [r.body for r in devserver.control.requests("/api/") if not r.target.startswith("/api/auth")]
    assert len(sent) == 1
    assert body in sent[0]
