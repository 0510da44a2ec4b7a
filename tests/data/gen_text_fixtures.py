#!/usr/bin/python3
"""Golden outputs of Python's json module and of PyYAML's safe_load / safe_dump, against which
the kit's JSON and YAML codecs are tested.

Run with Debian's interpreter, which has python3-yaml:
    /usr/bin/python3 tests/data/gen_text_fixtures.py
It rewrites text_fixtures.json beside this script. Values are recorded as ascii(value): the
Python repr with every non-ASCII character escaped.
"""
import json
import os

import yaml

# Sources of values for the writers: ("json", text) or ("yaml", text) parsed by Python's own
# readers, so that the C++ side rebuilds the same value with its readers and checks it by ascii().
JSON_DUMP_SOURCES = [
    ("json", '{"a": 1, "b": [1, 2.5, "x"], "c": {"d": null, "e": true, "f": false}}'),
    ("json", "[]"),
    ("json", "{}"),
    ("json", '[[], {}, [[]], {"e": {}, "l": []}]'),
    ("json", "[0, -1, 9223372036854775807, -9223372036854775808, 0.1, 1.0, -0.0, 1e16, 1e15,"
             " 1.5e-05, 0.0001, 123456789.125, 1e300, 5e-324, 2.5e-308, NaN, Infinity, -Infinity]"),
    ("json", '"plain"'),
    ("json", '"quote \\" backslash \\\\ slash /"'),
    ("json", '"\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\\u007f"'),
    ("json", '"caf\\u00e9 \\u4e2d\\u6587 \\ud83d\\ude00 \\u2028\\ufeff\\uffff"'),
    ("json", '{"z": 1, "a": 2, "m": {"y": [3, {"b": 1, "a": 2}], "b": "\\u00e9"}}'),
    ("json", '{"\\u00e9": 1, "e": 2, "\\ud83d\\ude00": 3, "E": 4}'),
    ("json", "3"),
    ("json", "null"),
    ("json", "-1.5"),
    ("yaml", "{1: a, 1.5: b, true: c, null: d, -2: e, .inf: f, s: g, false: h}"),
    ("yaml", "{2: a, 1: b, -1.5: c, 1e0: d}"),
]

JSON_LOAD_TEXTS = [
    ' {"a" : [1 , 2] , "b":{}} ', '{"a":1,"b":2,"a":3}', '"\\ud83d\\ude00"', '"\\uD83D\\uDE00x"',
    '"\\u00e9\\u4E2D"', '"\u00e9\u4e2d\U0001F600"', '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\x7f"',
    "1E400", "-1e-400", "-0", "-0.0", "0.5e+1", "1.5E3", "1e-2", "123", "-9223372036854775808",
    "9223372036854775807", "NaN", "Infinity", "-Infinity", "[true, false, null]", "\n\t [1]\r\n",
    '{"a": [{"b": null}, [[]]], "c": "d"}',
    # errors, with Python's messages and positions
    "", "   ", "[1,]", '{"a":1,}', '{"a" 1}', "{a:1}", "[1 2]", "nul", "01", "1.", ".5", "-", "+1",
    "1e", "1e+", "-NaN", "nan", "infinity", '"abc', '"a\\qb"', '"\\u12"', '"\\u12G4"', '"ab\\',
    '"\\ud83d\\uZZZZ"', '"tab\there"', '"nl\nhere"', "[1] x", "\ufeff[1]", "1 2", "[", "{",
    '{"a"', '{"a":', "true false", "truex", "[\n1,\n]", '["\u00e9", x]', "{\n  \"a\": 1\n  \"b\": 2\n}",
    "[1,,2]", '{"a":1 "b":2}', "[-]", "[1.5e]", "-Infinityx",
]

YAML_LOAD_TEXTS = [
    # resolution of plain scalars
    "yes", "Yes", "YES", "yEs", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "true", "True",
    "TRUE", "false", "False", "FALSE", "tRUE", "y", "n", "~", "null", "Null", "NULL", "nUll", "",
    "0", "1", "-1", "+1", "-0", "010", "-010", "0_10", "08", "0o17", "0x1F", "0X1F", "0xff_ff", "0b101",
    "-0b11", "1_000", "1:30", "-1:30", "1:30:15", "190:20:30", "1:60", "1:7", "0:30",
    "9223372036854775807", "-9223372036854775808", "1.0", "1.", ".5", "-.5", "+.5", "1e3", "1E3",
    "1.0e3", "1.0e+3", "1.0E-3", "1.0e+400", "1_000.5", "1:30.5", "-1:30.5", ".inf", "-.inf", "+.inf",
    ".Inf", ".INF", ".nan", ".NaN", ".NAN", "-.nan", "nan", "inf", "-inf", "0.1", "1.5_", "._5", "1..2",
    "abc", "a b", "1 2", "'quoted'", '"123"', "'yes'", '"~"', "'-1.5'",
    # explicit tags
    "!!str 123", "!!str yes", '!!int "42"', "!!int 0x10", "!!int 0o17", "!!int 1_0", "!!int -0b11",
    "!!float 1", "!!float 1e3", '!!float "-.INF"', "!!float 1:30", "!!bool Yes", '!!bool "oN"',
    "!!null abc", "!!str ~", "a: !!str", "!<tag:yaml.org,2002:int> '7'",
    "!!seq [1]", "!!map {a: 1}",
    # tag errors
    "!!int abc", "!!int ''", "!!float abc", "!!bool maybe", "!foo x", "!!seq {a: 1}", "!!map [1]",
    "!!str [1]", "!!int {a: 1}", "<<", "=", "a: =",
    # structures
    "a: 1\nb: [1, 2]\nc: {d: e}\n", "z: 1\na: 2\nm: 3\n", "a: 1\na: 2\nb: 3\n",
    "- 1\n- - 2\n  - 3\n- {}\n- []\n- \n", "1: a\n1.5: b\ntrue: c\n~: d\n'1': e\n", "1: a\ntrue: b\n",
    ".nan: a\n.NaN: b\n1: c\n1.0: d\ntrue: e\n",
    "=: x\n", "base: &b {x: 1, y: 2}\nd:\n  z: 0\n  <<: *b\n  x: 5\n",
    "a: &a {x: 1, p: a}\nb: &b {x: 2, q: b}\nc:\n  <<: [*a, *b]\n  r: c\n",
    "a: &a {x: 1}\nb:\n  <<: *a\n  <<: {y: 2}\n", "a: {<<: 1}\n", "a: {<<: [1]}\n",
    "a: &x [1, 2]\nb: *x\n", "[1, 2]: x\n", "? [1, 2]\n: x\n", "? {a: 1}\n: x\n", "*x\n",
    "--- 1\n--- 2\n", "a: 1\n---\n", "---\na: 1\n...\n", "# only a comment\n", "---\n",
    "a: |\n  line1\n  line2\nb: >\n  folded\n  text\nc: |-\n  kept\n",
    'a: "x\\ty\\u00e9\\x00"\n', "a: 'it''s'\n", "{a: [1, {b: c}], d: null, e: }\n",
    "a: [1, 2\n", "a: b: c\n", "- a\nb: c\n", "a:\n  - 1\n  - 2\nb:\n- 3\n", "name: caf\u00e9 \u4e2d\n",
    "a: \x01\n", "\ufeffa: 1\n", 'a: "\\N\\_\\L\\P\\x85"\n', "a: &x 1\nb: &x 2\nc: *x\n",
    "[&a x, *a]", "a: &a\nb: *a\n", "%YAML 1.1\n---\na: 1\n", "a: 1\n b: 2\n", "a: |+\n  x\n\n",
    "a: >-\n  x\n\n  y\n", "a: [685.230_15e+03, 685_230.15, 190:20:30.15, 02472256, 0x_0A_74_AE]\n", "a: 1 # comment\n", "key with spaces: value with spaces\n",
    "a:\n  b:\n    c: [1, 2.5, -3, x, 'y', \"z\", yes, ~]\n",
    "SensorType: Model01\nMarkerConfig:\n  x0: 20\n  y0: 24\n  dx: 29\n  dy: 29\n  theta: 0\n"
    "  ncol: 11\n  nrow: 9\n  width: 640\n  height: 480\n  lower_threshold: 1\n  min_area: 20\n"
    "RectifyConfig:\n  width: 400\n  height: 400\n  grid: [[1.5, 2.0], [3, 4]]\n"
    "ExtraParams: [1.0, 1.0, 1.0]\n",
    # line breaks: a lone CR, CR LF and NEL are breaks too
    "a: 1\rb: 2\r", "a: 1\r\nb: 'x\r\n\r\n  y'\r\n", "a: 1\x85b: [1,\x852]\x85", "a: 'x\ry'",
    "a: |\r  one\r  two\r", "a: 'p\u2028q'\n",
    # a key cut off before its ':' is an error
    "a: 1\nb", "a: 1\nb\n", "a: 1\nb #c\n", "x:\n- 1\ny", "- a: 1\n  b", "a: 1\n'b'",
    "a: 1\nb:", "{a, b: 1}", "? b",
    # tags on an empty node at the end of the stream
    "!foo", "&x !foo", "!!str", "!!null", "!!int", "!", "- !foo", "a: !!str", "!!map",
    # multi-line quoted scalars keep their trailing line breaks
    "'a\n\n\n'", "a: 'x\n\n\n\n'\nb: 1", "- 'x \n\n\n '\n- \"y\n\n\n\"\n", "a: \"x\\n\n\n\n\"",
    "a: 'it''s\n\n\n'", "a: \"esc\\\n\n  z\"", "a: &q !!str\n  'x\n\n\n' # c\n",
    "a: \"caf\u00e9 \\u00e9\\U0001F600\\x41\\N\\_\\t\\\t|\\/\"", "a: 'one\n  two\n\n  three'",
    "a: \"\\q\"", "a: 'x\n---\n'",
]

LONG_WORDS = " ".join(["word"] * 30)
YAML_DUMP_SOURCES = [
    ("json", '{"b": 1, "a": [1, 2, {"c": null, "d": true}], "e": {"f": [], "g": {}}, "h": [[1, [2, 3]], [], [[]]]}'),
    ("json", json.dumps([
        "yes", "No", "null", "~", "", "123", "1.5", "1e3", "1.0e+3", "0x1F", "010", "08", "0o17", "1:30",
        "2020-01-01", "2020-1-2 3:04:05", ".inf", ".nan", "<<", "=", "a: b", "a:b", "- x", "-x", "#x", "x #y",
        "x#y", "[x]", "x, y", "{a}", "?", "? x", "?x", ":x", "&a", "*a", "!t", "|", ">", "%", "@", "`", "---",
        "...x", "--x", " lead", "trail ", "a'b", '"q"', "tab\tin", "line\nbreak", "line\n", "\nlead",
        "two\n\nbreaks", "sp \nbreak", "br\n sp", "\u00e9t\u00e9", "\u4e2d", "\U0001F600", "\x85", "\u2028",
        "\ufeff", "\u00a0", "\x00\x07\x1b\x7f", "back\\slash", "plain text", "a-b_c.d/e",
    ])),
    ("json", json.dumps({
        "plain": LONG_WORDS,
        "single": "key: " + LONG_WORDS,
        "double": "\t" + LONG_WORDS,
        "nospace": "x" * 120,
        "lines": "first line\nsecond " + LONG_WORDS + "\nthird",
        "lead": "  " + LONG_WORDS,
        LONG_WORDS: "long key",
        "k" * 130: "too long for a simple key",
        "multi\nline key": 1,
        "": "empty key",
    })),
    ("json", "[0.1, 1.0, -0.0, 1e16, 1e17, 1.5e-05, 1e-300, 123456789.125, NaN, Infinity, -Infinity, 5e-324]"),
    ("json", "[0, -5, 9223372036854775807, true, false, null]"),
    ("json", '"x"'), ("json", "1"), ("json", "null"), ("json", '""'), ("json", '"yes"'), ("json", "[]"),
    ("json", "{}"), ("json", "1.5"), ("json", "true"), ("json", json.dumps(LONG_WORDS)),
    ("json", '{"items": [{"name": "a", "v": [1, 2]}, {"name": "b", "w": {"x": [{"y": 1}]}}]}'),
    ("json", '{"z": {"b": 1, "a": 2}, "\\u00e9": 1, "B": 2, "a": 3}'),
    ("yaml", "{1: a, b: 2}"),
    ("yaml", "{2: a, 1: b, -1.5: c, true: d, null: e}"),
    ("yaml", "{~: x}"),
    # long strings that need escapes, folded at the width
    ("json", json.dumps({
        "accents": "caf\u00e9 " * 30,
        "tabs": "a\tb " * 40,
        "tab_then_text": "\t" + "x" * 100,
        "emoji": "\U0001F600" * 50,
        "emoji_words": "smile \U0001F600 " * 20,
        "no_spaces": "\u00e9" * 100,
        "lines": ("\u00e9t\u00e9 " * 12 + "\n") * 3,
        "mixed": "x" * 78 + "\u00e9\u00e9 yy " + "z \t" * 30,
    })),
]


def load_source(kind, text):
    return json.loads(text) if kind == "json" else yaml.safe_load(text)


def outcome(fn):
    try:
        return {"result": fn()}
    except Exception as exc:  # recorded as the error's category
        return {"error": type(exc).__name__}


def main():
    fixtures = {"json_dumps": [], "json_loads": [], "yaml_load": [], "yaml_dump": []}
    for kind, text in JSON_DUMP_SOURCES:
        v = load_source(kind, text)
        fixtures["json_dumps"].append({
            "source": kind,
            "text": text,
            "ascii": ascii(v),
            "dumps": json.dumps(v),
            "indent": json.dumps(v, indent=2, ensure_ascii=False),
            "sorted": outcome(lambda: json.dumps(v, sort_keys=True)),
            "strict": outcome(lambda: json.dumps(v, allow_nan=False)),
        })
    for text in JSON_LOAD_TEXTS:
        try:
            fixtures["json_loads"].append({"text": text, "ascii": ascii(json.loads(text))})
        except json.JSONDecodeError as exc:
            fixtures["json_loads"].append({"text": text, "error": str(exc)})
    for text in YAML_LOAD_TEXTS:
        try:
            fixtures["yaml_load"].append({"text": text, "ascii": ascii(yaml.safe_load(text))})
        except (yaml.YAMLError, ValueError, KeyError, IndexError) as exc:
            fixtures["yaml_load"].append({"text": text, "error": type(exc).__name__})
    for kind, text in YAML_DUMP_SOURCES:
        v = load_source(kind, text)
        fixtures["yaml_dump"].append({
            "source": kind,
            "text": text,
            "ascii": ascii(v),
            "dump": yaml.safe_dump(v),
            "unsorted": yaml.safe_dump(v, sort_keys=False),
            "flow": yaml.safe_dump(v, default_flow_style=True),
            "unicode": yaml.safe_dump(v, allow_unicode=True),
        })
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "text_fixtures.json")
    with open(path, "w", encoding="ascii") as f:
        json.dump(fixtures, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
