#!/usr/bin/env python3
"""Writes messages of seven common shapes as CPython pickles them, for the unpickler's tests and its
benchmark: each with protocol 3 (the sizes peers of Python 3.7 and older send) and with CPython's
default protocol, to files named <kind>_p<protocol> in the folder given. Two of them hold one
object in many places (a row of a table repeated, one frozenset in many keys), which CPython
writes once and reads back as one object.

    pickle_messages.py FOLDER measure|-

Prints a line "<file name> <growth KiB>" per file. With "measure" the growth is that of CPython's
peak resident size while pickle.loads reads the file, in a fresh process, after the file was
read; otherwise 0.
"""
import os, pickle, subprocess, sys
out, measure = sys.argv[1], sys.argv[2] == 'measure'
kinds = {
    'detections': [{'id': i, 'pos': {'x': i * 0.5, 'y': i * 0.25}, 'score': (i % 100) / 100}
                   for i in range(40000)],
    'nested': [{"a": {"b": {"c": i}}} for i in range(100000)],
    'tuples': [(i, i * 0.5, 'x') for i in range(50000)],
    'floats': [i * 0.5 for i in range(100000)],
    'strings': {'key%d' % i: 'value%d' % i for i in range(20000)},
}
row, fs = list(range(10000)), frozenset(range(10000))
kinds['rows'] = {'rows': [row] * 3000, 'cols': [tuple(row)] * 3000}
kinds['fsetkeys'] = {(fs, i): i for i in range(7000)}
GROWTH = """
import pickle, sys
def status(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
data = open(sys.argv[1], 'rb').read()
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
before = status('VmRSS')
value = pickle.loads(data)
print(status('VmHWM') - before)
"""
for name, value in kinds.items():
    for protocol in (3, pickle.DEFAULT_PROTOCOL):
        path = os.path.join(out, '%s_p%d' % (name, protocol))
        with open(path, 'wb') as f:
            f.write(pickle.dumps(value, protocol=protocol))
        growth = 0
        if measure:
            growth = subprocess.run([sys.executable, '-c', GROWTH, path], check=True,
                                    capture_output=True, text=True).stdout.strip()
        print(os.path.basename(path), growth)
