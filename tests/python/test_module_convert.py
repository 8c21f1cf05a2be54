"""Python values to records and JSON values and back, through the C++ types."""

import datetime as dt
import enum
import json
import math
import sys
import uuid
from decimal import Decimal
from fractions import Fraction

import pytest

from marlune_client import _marlune_client as native

hooks = native._testing
UTC = dt.timezone.utc


class IntSub(int):
    pass


class Color(enum.IntEnum):
    RED = 7


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class Floaty:
    def __float__(self):
        return 0.25


class DateTimeSub(dt.datetime):
    pass


class UuidSub(uuid.UUID):
    pass


U = uuid.UUID("12345678-1234-5678-1234-56781234567A")

# value, kind of the field value, what comes back from the record
FIELD_VALUES = [
    (True, "Boolean", True),
    (1, "Integer", 1),
    (-(2**63), "Integer", -(2**63)),
    (Color.RED, "Integer", 7),
    (IntSub(5), "Integer", 5),
    (1.0, "Float", 1.0),
    (Floaty(), "Float", 0.25),
    (Fraction(1, 4), "Float", 0.25),
    (2**63, "Float", 9223372036854775808.0),
    (2**64, "Float", 18446744073709551616.0),
    ("héllo", "String", "héllo"),
    (StrSub("s"), "String", "s"),
    (None, "Null", None),
    (b"\x00\xff", "Binary", b"\x00\xff"),
    (bytearray(b"ab"), "Binary", b"ab"),
    (Decimal("1.50"), "Decimal", Decimal("1.50")),
    (Decimal("-0.000"), "Decimal", Decimal("-0.000")),
    (Decimal("1E+2"), "Decimal", Decimal("100")),
    (Decimal("1.5E+3"), "Decimal", Decimal("1500")),
    (Decimal("1E-7"), "Decimal", Decimal("0.0000001")),
    (U, "UUID", U),
    (UuidSub(int=U.int), "UUID", U),
    ({1, 2}, "Set", {1, 2}),
    (frozenset({"a"}), "Set", {"a"}),
    ([1, [2, "x"]], "Array", [1, [2, "x"]]),
    (ListSub([1]), "Array", [1]),
    ({"a": {"b": None}}, "Object", {"a": {"b": None}}),
    (DictSub(k=1), "Object", {"k": 1}),
    ({}, "Object", {}),
]


@pytest.mark.parametrize("value, kind, back", FIELD_VALUES)
def test_field_values_round_trip(value, kind, back):
    assert hooks.field_kind(value) == kind
    result = hooks.field_roundtrip(value)
    assert result == back
    assert type(result) is type(back)
    if isinstance(back, Decimal):
        assert str(result) == str(back)  # the scale survives


def test_float_special_values_stay_as_they_are_in_records():
    assert math.isnan(hooks.field_roundtrip(float("nan")))
    assert hooks.field_roundtrip(float("-inf")) == float("-inf")


DATETIMES = [
    (dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))), dt.datetime(2024, 1, 1, 10, tzinfo=UTC)),
    (dt.datetime(2024, 1, 1, 12), dt.datetime(2024, 1, 1, 12, tzinfo=UTC)),
    (dt.datetime(2024, 1, 1, 12, 0, 0, 123457, tzinfo=UTC), dt.datetime(2024, 1, 1, 12, 0, 0, 123457, tzinfo=UTC)),
    (dt.datetime(1, 1, 1), dt.datetime(1, 1, 1, tzinfo=UTC)),
    (dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 500000), dt.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)),
    (DateTimeSub(2024, 5, 1, 8, 30, tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30))),
     dt.datetime(2024, 5, 1, 14, 0, tzinfo=UTC)),
]


@pytest.mark.parametrize("value, back", DATETIMES)
def test_datetimes_keep_their_instant_and_come_back_in_utc(value, back):
    assert hooks.field_kind(value) == "DateTime"
    result = hooks.field_roundtrip(value)
    assert result == back and result.tzinfo is UTC and result.microsecond == back.microsecond


def test_datetime_text_in_a_record_is_rfc3339_utc():
    record = {"at": dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2)))}
    assert json.loads(hooks.record_json(record)) == {"at": "2024-01-01T10:00:00Z"}


REFUSED_FIELDS = [
    ((1, 2), ValueError, "^Unsupported Python type: 'tuple'$"),
    (dt.date(2024, 1, 1), ValueError, "^Unsupported Python type: 'date'$"),
    (dt.timedelta(1), ValueError, "^Unsupported Python type: 'timedelta'$"),
    (dt.time(1), ValueError, "^Unsupported Python type: 'time'$"),
    (object(), ValueError, "^Unsupported Python type: 'object'$"),
    ([1, (2,)], ValueError, "^Unsupported Python type: 'tuple'$"),
    ({1: "a"}, TypeError, "^'int' object is not an instance of 'str'$"),
    # Text that cannot be UTF-8 and integers beyond every float match no kind.
    ("\ud800", ValueError, "^Unsupported Python type: 'str'$"),
    ({"k": "\udfff"}, ValueError, "^Unsupported Python type: 'str'$"),
    (StrSub("\ud800"), ValueError, "^Unsupported Python type: 'StrSub'$"),
    pytest.param(10**400, ValueError, "^Unsupported Python type: 'int'$", id="int beyond every float"),
    ([1, -(10**400)], ValueError, "^Unsupported Python type: 'int'$"),
    ({IntSub(10**400)}, ValueError, "^Unsupported Python type: 'IntSub'$"),
    (Decimal("NaN"), ValueError, "^Failed to parse Decimal 'NaN': "),
    (Decimal("-Infinity"), ValueError, "^Failed to parse Decimal '-Infinity': "),
    (Decimal("1E+29"), ValueError, r"^Failed to parse Decimal '1E\+29': "),
    (Decimal("0.12345678901234567890123456789"), ValueError, "^Failed to parse Decimal "),
    (dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30, seconds=15))), ValueError,
     r"^Failed to parse datetime '2024-01-01T12:00:00\+05:30:15': trailing input$"),
    # Integers are never rounded silently: beyond 64 bits only an exact float passes.
    (2**63 + 1, OverflowError, r"^int too large to convert exactly: it fits no signed 64-bit integer and no float "
     r"holds it exactly \(pass float\(value\) for the nearest float, or decimal\.Decimal\(value\) or str\(value\) "
     r"for its exact digits as text\)$"),
    (-(2**63) - 1, OverflowError, "int too large to convert exactly"),
]


@pytest.mark.parametrize("value, error, message", REFUSED_FIELDS)
def test_unconvertible_field_values(value, error, message):
    with pytest.raises(error, match=message):
        hooks.field_kind(value)


def test_decimals_in_scientific_form_round_beyond_28_places():
    cases = {
        "1E-28": "0.0000000000000000000000000001",
        "1E-30": "0.0000000000000000000000000000",
        "1.5E-28": "0.0000000000000000000000000002",  # half to even
        "2.5E-28": "0.0000000000000000000000000002",
        "3.5E-28": "0.0000000000000000000000000004",
        "7.9228162514264337593543950335E+28": "79228162514264337593543950335",
    }
    for text, stored in cases.items():
        assert format(hooks.field_roundtrip(Decimal(text)), "f") == stored, text


def test_record_round_trip_of_every_kind():
    record = {
        "s": "x", "i": -3, "f": 2.5, "b": False, "n": None, "bin": b"1", "d": Decimal("12.340"),
        "t": dt.datetime(2020, 2, 29, tzinfo=UTC), "u": U, "set": {3}, "l": [1, {"x": [None]}], "o": {"k": "v"},
    }
    assert hooks.record_roundtrip(record) == record


def test_dict_key_must_be_text():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        hooks.record_roundtrip({"ok": 1, 1: 2})


# -- values only the server sends -----------------------------------------------

SERVER_VALUES = [
    ("set", '[{"a": 1}, [2]]', [{"a": 1}, [2]]),
    ("set", "[]", set()),
    ("set", "[1, 1, 2]", {1, 2}),
    ("vector", "[1.5, 2]", [1.5, 2]),
    ("bytes", "[0, 255]", b"\x00\xff"),
    ("decimal", '"1.50"', Decimal("1.50")),
    ("number_decimal", '"-7.250"', Decimal("-7.250")),
    ("number_integer", "-4", -4),
    ("number_float", "0.5", 0.5),
    ("duration", "[5, 500000000]", dt.timedelta(seconds=5.5)),
    ("duration", "[86400, 1500]", dt.timedelta(days=1, microseconds=2)),
    ("datetime", "[0, 0]", dt.datetime(1970, 1, 1, tzinfo=UTC)),
    ("datetime", "[-1, 999999500]", dt.datetime(1970, 1, 1, tzinfo=UTC)),
    ("datetime", "[1700000000, 123456789]", dt.datetime(2023, 11, 14, 22, 13, 20, 123457, tzinfo=UTC)),
    ("uuid", '"12345678-1234-5678-1234-56781234567a"', U),
]


@pytest.mark.parametrize("kind, text, expected", SERVER_VALUES)
def test_server_values_to_python(kind, text, expected):
    result = hooks.server_value(kind, text)
    assert result == expected
    assert type(result) is type(expected)


def test_server_values_python_cannot_hold_raise():
    with pytest.raises(ValueError, match="^year 10000 is out of range$"):
        hooks.server_value("datetime", "[253402300800, 0]")
    with pytest.raises(OverflowError, match="must have magnitude <= 999999999"):
        hooks.server_value("duration", "[18446744073709551615, 0]")


# -- JSON ------------------------------------------------------------------------

JSON_VALUES = [
    (True, "true"),
    (1, "1"),
    (Color.RED, "7"),
    (-(2**63), "-9223372036854775808"),
    (2**63, "9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (1e-7, "1e-7"),
    (1e21, "1e21"),
    (100000.0, "100000.0"),
    (1.5, "1.5"),
    (Fraction(1, 4), "0.25"),
    (Floaty(), "0.25"),
    (None, "null"),
    ("t", '"t"'),
    ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
    ([1, [2, [3]]], "[1,[2,[3]]]"),
    (DictSub(z=1, y={"x": ListSub([1])}), '{"y":{"x":[1]},"z":1}'),
]


@pytest.mark.parametrize("value, text", JSON_VALUES)
def test_python_values_to_json(value, text):
    assert hooks.to_json(value) == text


PLAIN = "query, filter, key-value, schema and data values are plain JSON"


def not_serializable(name, instead=None):
    hint = f"; pass a {instead} instead" if instead else ""
    return TypeError, f"^Object of type '{name}' is not JSON serializable: {PLAIN}{hint}$"


# Values with no one JSON form are refused, wherever they sit, rather than
# sent as null or as a guess the server cannot tell from the caller's own data.
REFUSED_JSON = [
    (object(), *not_serializable("object")),
    ((1, "x"), *not_serializable("tuple", "list")),
    ({"k": [{5}]}, *not_serializable("set", "list")),
    (frozenset(), *not_serializable("frozenset", "list")),
    (b"\x01\x02", *not_serializable("bytes")),
    (Decimal("1.5"), *not_serializable("Decimal", "str")),
    (1j, *not_serializable("complex")),
    ({"at": dt.datetime(2024, 1, 1, 12)}, *not_serializable("datetime", "str")),
    ({"at": DateTimeSub(2024, 1, 1, 12)}, *not_serializable("DateTimeSub", "str")),
    ({"k": dt.date(2024, 1, 1)}, *not_serializable("date")),
    ([U], *not_serializable("UUID", "str")),
    ({1: "a"}, TypeError, "^'int' object is not an instance of 'str'$"),
    (2**64, OverflowError, "^int too large to convert to JSON: more than 64 bits$"),
    ({"k": [-(2**63) - 1]}, OverflowError, "more than 64 bits"),
    (float("nan"), ValueError, "^Out of range float values are not JSON compliant: nan$"),
    ({"k": float("inf")}, ValueError, "^Out of range float values are not JSON compliant: inf$"),
    ([float("-inf")], ValueError, "^Out of range float values are not JSON compliant: -inf$"),
    ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
]


@pytest.mark.parametrize("value, error, message", REFUSED_JSON)
def test_values_json_cannot_carry_are_refused_not_nulled(value, error, message):
    with pytest.raises(error, match=message):
        hooks.to_json(value)


def test_dict_to_json_needs_a_dict_and_sorts_nested_keys():
    assert hooks.dict_to_json({"b": {"d": 1, "c": 2}, "a": None}) == '{"a":null,"b":{"c":2,"d":1}}'
    with pytest.raises(TypeError, match="not an instance of 'dict'"):
        hooks.dict_to_json([1])


def test_json_to_python():
    assert list(hooks.from_json('{"b": 1, "a": {"d": 2, "c": 3}}')) == ["a", "b"]
    assert hooks.from_json("18446744073709551615") == 2**64 - 1
    assert hooks.from_json("-9223372036854775808") == -(2**63)
    assert hooks.from_json('[1.0, "x", null, true, {}]') == [1.0, "x", None, True, {}]
    assert hooks.json_roundtrip({"k": [1, 2], "s": "3"}) == {"k": [1, 2], "s": "3"}


# -- nesting and hostile containers -------------------------------------------------


def self_list():
    loop = []
    loop.append(loop)
    return loop


def self_dict():
    loop = {}
    loop["me"] = loop
    return loop


def deep(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


# The deepest value the client writes: 119 levels of lists, sets and dicts.
WRITE_LIMIT = 119
TOO_DEEP = r"^Value nested more than 119 levels deep"

# Each converter with the levels it puts around the value it is given.
CONVERTERS = [
    pytest.param(hooks.field_kind, 0, id="field"),
    pytest.param(hooks.to_json, 0, id="json"),
    pytest.param(lambda v: hooks.record_roundtrip({"v": v}), 1, id="record"),
]


@pytest.mark.parametrize("convert, around", CONVERTERS)
def test_values_convert_up_to_the_nesting_limit_and_no_further(convert, around):
    convert(deep(WRITE_LIMIT - around - 1))
    with pytest.raises(ValueError, match=TOO_DEEP):
        convert(deep(WRITE_LIMIT - around))
    with pytest.raises(ValueError, match=TOO_DEEP):
        convert([[1, 2], {"k": deep(WRITE_LIMIT - around - 2)}])


@pytest.mark.parametrize("convert, around", CONVERTERS)
@pytest.mark.parametrize("make", [self_list, self_dict, lambda: deep(100_000)])
def test_self_reference_and_deep_nesting_stop_at_the_limit(convert, around, make):
    with pytest.raises(ValueError, match=TOO_DEEP):
        convert(make())


@pytest.mark.parametrize("convert, around", CONVERTERS)
def test_a_raised_recursion_limit_does_not_let_nesting_exhaust_the_stack(convert, around):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(ValueError, match=TOO_DEEP):
            convert(deep(200_000))
        convert(deep(WRITE_LIMIT - around - 1))  # the limit itself still converts
    finally:
        sys.setrecursionlimit(limit)


def test_server_values_as_deep_as_the_readers_take_come_back():
    text = "[" * 127 + "]" * 127
    value = hooks.from_json(text)
    for _ in range(126):
        value = value[0]
    assert value == []


class Mutating:
    """A number whose conversion empties the dict being converted."""

    def __init__(self, target):
        self.target = target

    def __float__(self):
        self.target.clear()
        return 1.0


def test_a_dict_changed_during_conversion_raises_instead_of_reading_freed_entries():
    target = {}
    target.update({"a": Mutating(target), "b": "x" * 100, "c": 3})
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        hooks.record_roundtrip(target)


class Shrinking:
    def __init__(self, target):
        self.target = target

    def __float__(self):
        del self.target[:]
        return 1.0


def test_a_list_changed_during_conversion_is_read_safely():
    target = []
    target.extend([Shrinking(target), "gone", "gone"])
    assert hooks.field_roundtrip(target) == [1.0]


# -- answers read straight into dicts ------------------------------------------------
#
# A list of records in MessagePack (or in JSON text, turned into MessagePack on
# a worker) is read into dicts in one pass where its forms are plain, and by
# the record reader otherwise; both must give what the record reader gives.

import msgpack  # noqa: E402


def packed(value):
    return msgpack.packb(value, use_bin_type=True)


def raw_list(*items):
    """A MessagePack list of already encoded items."""
    return bytes([0x90 | len(items)]) + b"".join(items)


PLAIN_PACKED = [
    packed([]),
    packed([{}]),
    packed([{"s": "héllo 中", "i": -5, "u": 2**63 - 1, "f": 2.5, "b": True, "n": None, "l": [1, [2, {"x": []}]]}]),
    packed([{"big": 2**64 - 1, "neg": -(2**63)}]),  # beyond signed 64 bits: a float, as records have it
    packed([{"k" * 70: 1, "k" * 17: 2, "": 3}]),  # names past the cache's reach
    packed([{"a": 1}, {"a": 2, "b": {"a": 3}}]),
    # names that change place, text or length from one record to the next
    packed([{"a": 1, "b": 2}, {"b": 3, "a": 4}, {"ab": 5}, {"ba": 6, "a": {"ba": 7, "ab": 8}}, {"é": 1}, {"e": 2},
            {f"k{i}": i for i in range(40)}, {f"k{i}": -i for i in range(39, -1, -1)}]),
    # float 32, a repeated key (first place, last value), every integer width
    raw_list(b"\x82\xa1x\xca\x3f\xc0\x00\x00\xa1x\xc3"),
    raw_list(b"\x84\xa1a\xd0\xff\xa1b\xd1\x80\x00\xa1c\xd2\x00\x00\x00\x05\xa1d\xcd\x01\x00"),
]

ODD_PACKED = [
    packed([{"bin": b"text"}]),  # bin of UTF-8: a str
    packed([{"uuid": U.bytes}]),  # sixteen bytes of bin: a UUID
    packed([{"bin": b"\xff\x00"}]),  # any other bin: no field kind
    raw_list(b"\x81\xa1s\xb0" + bytes(range(0xF0, 0x100))),  # a str that is no UTF-8, sixteen bytes long
    raw_list(b"\x81\xa1s\xa2\xc3\x28"),
    raw_list(b"\x81\xa2ab\x01", b"\x81\xa2\xc3\x28\x01"),  # a name that is no UTF-8 where a good one was
    raw_list(b"\x81\xc4\x01k\x01"),  # a bin key of UTF-8
    raw_list(b"\x81\x01\x01"),  # an integer key
    raw_list(b"\x81\xa1e\xd4\x01\x00"),  # ext
    raw_list(b"\x81\xa1r\xc1"),  # the reserved byte
    packed([1]),
    packed({"a": 1}),
    packed([{"a": 1}])[:-1],  # cut short
    packed([{"a": 1}]) + b"\x00",  # bytes left over
    b"\xdd\xff\xff\xff\xff",  # a list longer than the bytes
    b"\x91" * 127 + b"\x80",
]


def reading_of(read, data):
    try:
        return read(data)
    except ValueError as error:
        return ("ValueError", str(error))


@pytest.mark.parametrize("data", PLAIN_PACKED)
def test_plain_msgpack_answers_take_the_fast_path_and_read_as_records(data):
    fast = hooks.decode_packed_fast(data)
    assert fast is not None
    assert fast == hooks.decode_records_by_reader(data, True)
    assert hooks.decode_records(data, True) == fast


@pytest.mark.parametrize("data", ODD_PACKED)
def test_odd_msgpack_answers_are_left_to_the_record_reader(data):
    assert hooks.decode_packed_fast(data) is None
    assert reading_of(lambda d: hooks.decode_records(d, True), data) == reading_of(
        lambda d: hooks.decode_records_by_reader(d, True), data)


JSON_ANSWERS = [
    '[{"s":"h\\u00e9\\ud83d\\ude00","i":-5,"z":-0,"f":1e400,"u":18446744073709551615,"l":[1,{"x":[]}]}]',
    '[{"a":1,"a":2},{"deep":' + "[" * 125 + "]" * 125 + "}]",
    ' [ { "w" : 12345678901234567890123 } ] ',
    "[]",
    # not lists of records, or not JSON: the reader's error texts
    "{}", "[1]", '[{"a":1},]', '[{"a":01}]', '[{"a":"\\ud800"}]', "[{}] x",
    '[{"deep":' + "[" * 126 + "]" * 126 + "}]",
]


@pytest.mark.parametrize("text", JSON_ANSWERS)
def test_json_answers_read_as_records(text):
    data = text.encode()
    assert reading_of(lambda d: hooks.decode_records(d, False), data) == reading_of(
        lambda d: hooks.decode_records_by_reader(d, False), data)


# -- request bodies written straight from dicts ---------------------------------------
#
# Dicts become record bytes without records in between; the bytes and the
# errors must be those of converting to records and writing them.


class EqualsNothing(str):
    """A key with the text of another key that the dict still holds apart."""

    def __eq__(self, other):
        return False

    def __hash__(self):
        return 1


class Growing:
    """A number whose conversion makes its list longer."""

    def __init__(self, target, by):
        self.target, self.by = target, by

    def __float__(self):
        self.target.extend(["more"] * self.by)
        self.by = 0
        return 1.0


def written(write, records, msgpack_wire):
    try:
        return write(records, msgpack_wire)
    except Exception as error:  # the same type and text either way
        return (type(error), str(error))


def odd_records():
    shrinking, growing, regrowing = [], [], []
    shrinking.extend([Shrinking(shrinking), "gone", "gone"])
    growing.extend([Growing(growing, 20), 1])
    regrowing.extend([1] * 14 + [Growing(regrowing, 3)])
    return [
        [{"v": value} for value, _, _ in FIELD_VALUES],
        [{"e": "q\"\\\n\x01", "k\x01": 1, "é": "ü", "x" * 70: 1.5, "i": 2**63 - 1, "f": [1e-7, 1e16, 0.1, -0.0]}],
        [{"nan": float("nan"), "inf": float("-inf"), "whole": 3.0, "big": 1e300}],
        [{"ints": [0, -7, 2**30 - 1, -(2**30), 2**31, -(2**62), 2**64, -(2**63)]}],
        # every length of text around the copy widths, plain and with an escape at each end
        [{"texts": [w for k in range(40) for w in ("x" * k, '"' + "x" * k, "x" * k + "\n", "é" * k)]}],
        [{StrSub("a"): 1, "b": 2}],
        [{EqualsNothing("a"): 1, "a": 2, "b": [Floaty()]}],
        [{"s": shrinking}], [{"g": growing}], [{"r": regrowing}],
        [{"l": list(range(300)), "d": {str(i): i for i in range(20)}}],
        [{"deep": deep(WRITE_LIMIT - 2)}],
        [{"ok": 1}, {"bad": (1, 2)}],
        [{"ok": 1}, {1: 2}],
        [{"k": "\ud800"}],
        [{"\ud800": 1}],
        [{"too deep": deep(WRITE_LIMIT)}],
        [{"d": dt.datetime(2024, 1, 1, 12, tzinfo=UTC)}, [1]],
    ]


@pytest.mark.parametrize("msgpack_wire", [False, True], ids=["json", "msgpack"])
def test_request_bodies_written_from_dicts_match_the_record_writer(msgpack_wire):
    # Fresh records for each writer: some of them change while they are written.
    for direct, through_records in zip(odd_records(), odd_records()):
        assert written(hooks.encode_records, direct, msgpack_wire) == written(
            hooks.encode_records_by_writer, through_records, msgpack_wire), through_records


def test_edited_msgpack_answers_read_as_the_record_reader_reads_them():
    import random

    rng = random.Random(3)
    base = packed([{"s": "héllo", "i": -300, "u": 2**40, "f": 1.5, "l": [None, True, {"k": "v" * 40}]}, {}])
    for _ in range(3000):
        data = bytearray(base)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(data))
            kind = rng.randrange(3)
            if kind == 0:
                data[at] = rng.randrange(256)
            elif kind == 1:
                del data[at:]
                if not data:
                    break
            else:
                data.insert(at, rng.randrange(256))
        data = bytes(data)
        assert reading_of(lambda d: hooks.decode_records(d, True), data) == reading_of(
            lambda d: hooks.decode_records_by_reader(d, True), data), data
