"""Message definitions: parsing and in-memory layout of the topic records.

A definition file `msg/<record>.msg` describes one record type. Lines:

    # comment                        a comment line (ignored)
    # TOPICS name1 name2 ...         the topics that carry this record; without
                                     this line the record's only topic is <record>
    uint64 timestamp  # comment      a field: type and name; a trailing comment is
                                     copied into the generated header
    float32[3] xyz                   an array field of 3 elements
    position_setpoint current        a nested record, named by its definition file
                                     (it must itself be a topic)
    uint8 ORB_QUEUE_LENGTH = 4       a constant: integer or float type, upper-case
                                     name, literal value

Basic types: int8 int16 int32 int64 uint8 uint16 uint32 uint64 float32
float64 bool char. The first field of every record is `uint64 timestamp`.

In-memory layout (the flight log and the DDS bridge depend on it): `timestamp`
stays first, the other fields follow sorted by element size, largest first,
keeping declaration order among equal sizes; nested records count with
alignment 8 (they all begin with a uint64). So no padding falls between fields;
the record is padded at its end to a multiple of 8 by a `_padding0` uint8 array.
The declaration order itself is kept for encoders that follow it (DDS payloads).
"""

import os
import re

# name: (C type, size in bytes, one-byte code used in o_fields)
BASIC_TYPES = {
    'int8': ('int8_t', 1, 0x81),
    'int16': ('int16_t', 2, 0x82),
    'int32': ('int32_t', 4, 0x83),
    'int64': ('int64_t', 8, 0x84),
    'uint8': ('uint8_t', 1, 0x85),
    'uint16': ('uint16_t', 2, 0x86),
    'uint32': ('uint32_t', 4, 0x87),
    'uint64': ('uint64_t', 8, 0x88),
    'float32': ('float', 4, 0x89),
    'float64': ('double', 8, 0x8A),
    'bool': ('bool', 1, 0x8B),
    'char': ('char', 1, 0x8C),
}

INT_RANGES = {
    'int8': (-2**7, 2**7 - 1), 'int16': (-2**15, 2**15 - 1),
    'int32': (-2**31, 2**31 - 1), 'int64': (-2**63, 2**63 - 1),
    'uint8': (0, 2**8 - 1), 'uint16': (0, 2**16 - 1),
    'uint32': (0, 2**32 - 1), 'uint64': (0, 2**64 - 1),
}

CXX_KEYWORDS = set('''
alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char16_t char32_t class compl const constexpr const_cast continue decltype
default delete do double dynamic_cast else enum explicit export extern false
float for friend goto if inline int long mutable namespace new noexcept not
not_eq nullptr operator or or_eq private protected public register
reinterpret_cast return short signed sizeof static static_assert static_cast
struct switch template this thread_local throw true try typedef typeid typename
union unsigned using virtual void volatile wchar_t while xor xor_eq
'''.split())

NAME_RE = re.compile(r'^[a-z][a-z0-9_]*$')
CONST_RE = re.compile(r'^[A-Z][A-Z0-9_]*$')
TYPE_RE = re.compile(r'^([a-z][a-z0-9_]*)(?:\[([0-9]+)\])?$')
MAX_QUEUE_LENGTH = 128


class MsgError(Exception):
    pass


class Field:
    def __init__(self, type_name, count, name, comment, is_array):
        self.type_name = type_name      # basic type or nested record name
        self.count = count              # element count (1 for scalars)
        self.is_array = is_array
        self.name = name
        self.comment = comment
        self.offset = None              # in-memory offset, set by layout
        self.record = None              # nested Record, set by resolve

    @property
    def is_basic(self):
        return self.type_name in BASIC_TYPES

    @property
    def element_size(self):
        if self.is_basic:
            return BASIC_TYPES[self.type_name][1]
        return self.record.size

    @property
    def alignment(self):
        if self.is_basic:
            return BASIC_TYPES[self.type_name][1]
        return 8

    @property
    def size(self):
        return self.element_size * self.count

    @property
    def is_padding(self):
        return self.name.startswith('_padding')


class Constant:
    def __init__(self, type_name, name, value, comment):
        self.type_name = type_name
        self.name = name
        self.value = value              # the literal as written
        self.comment = comment


class Record:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.topics = []
        self.fields = []                # declaration order
        self.constants = []
        self.memory_fields = []         # in-memory order, padding included
        self.size = None
        self.size_no_padding = None

    @property
    def queue_length(self):
        for c in self.constants:
            if c.name == 'ORB_QUEUE_LENGTH':
                return int(c.value, 0)
        return 1

    @property
    def nested_records(self):
        seen = []
        for f in self.fields:
            if not f.is_basic and f.record not in seen:
                seen.append(f.record)
        return seen


def _split_comment(line):
    if '#' in line:
        code, comment = line.split('#', 1)
        return code.strip(), comment.strip()
    return line.strip(), ''


def parse_file(path):
    name = os.path.splitext(os.path.basename(path))[0]
    if not NAME_RE.match(name):
        raise MsgError('%s: bad record name %r' % (path, name))
    rec = Record(name, path)
    names = set()
    with open(path, encoding='utf-8') as f:
        lines = f.read().splitlines()
    for lineno, raw in enumerate(lines, 1):
        where = '%s:%d' % (path, lineno)
        stripped = raw.strip()
        if stripped.startswith('#'):
            words = stripped[1:].split()
            if words and words[0] == 'TOPICS':
                if rec.topics:
                    raise MsgError('%s: second TOPICS line' % where)
                rec.topics = words[1:]
                if not rec.topics:
                    raise MsgError('%s: empty TOPICS line' % where)
            continue
        code, comment = _split_comment(raw)
        if not code:
            continue
        if '=' in code:
            left, value = [s.strip() for s in code.split('=', 1)]
            parts = left.split()
            if len(parts) != 2:
                raise MsgError('%s: bad constant %r' % (where, code))
            ctype, cname = parts
            if ctype not in BASIC_TYPES or ctype in ('char', 'bool'):
                raise MsgError('%s: bad constant type %r' % (where, ctype))
            if not CONST_RE.match(cname):
                raise MsgError('%s: constant names are upper case: %r' % (where, cname))
            _check_constant_value(where, ctype, value)
            if cname in names:
                raise MsgError('%s: duplicate name %r' % (where, cname))
            names.add(cname)
            rec.constants.append(Constant(ctype, cname, value, comment))
            continue
        parts = code.split()
        if len(parts) != 2:
            raise MsgError('%s: expected "type name": %r' % (where, code))
        tspec, fname = parts
        m = TYPE_RE.match(tspec)
        if not m:
            raise MsgError('%s: bad type %r' % (where, tspec))
        tname, count = m.group(1), m.group(2)
        if count is not None and int(count) < 1:
            raise MsgError('%s: array of no elements' % where)
        if not NAME_RE.match(fname) or fname in CXX_KEYWORDS:
            raise MsgError('%s: bad field name %r' % (where, fname))
        if fname in names:
            raise MsgError('%s: duplicate name %r' % (where, fname))
        names.add(fname)
        rec.fields.append(Field(tname, int(count) if count else 1, fname, comment,
                                count is not None))
    if not rec.topics:
        rec.topics = [name]
    if not rec.fields or rec.fields[0].name != 'timestamp' or \
            rec.fields[0].type_name != 'uint64' or rec.fields[0].is_array:
        raise MsgError('%s: the first field must be "uint64 timestamp"' % path)
    q = rec.queue_length
    if q < 1 or q > MAX_QUEUE_LENGTH:
        raise MsgError('%s: ORB_QUEUE_LENGTH out of range' % path)
    return rec


def _check_constant_value(where, ctype, value):
    if ctype.startswith('float'):
        try:
            float(value)
        except ValueError:
            raise MsgError('%s: bad float constant %r' % (where, value))
        return
    try:
        v = int(value, 0)
    except ValueError:
        raise MsgError('%s: bad integer constant %r' % (where, value))
    lo, hi = INT_RANGES[ctype]
    if v < lo or v > hi:
        raise MsgError('%s: constant %s out of range for %s' % (where, value, ctype))


def load(msg_dir):
    """Parses every definition file of a folder, resolves nested records and
    lays out each record. Returns (records by name, topic -> record)."""
    records = {}
    for fn in sorted(os.listdir(msg_dir)):
        if fn.endswith('.msg'):
            rec = parse_file(os.path.join(msg_dir, fn))
            records[rec.name] = rec
    topics = {}
    for rec in records.values():
        for t in rec.topics:
            if not NAME_RE.match(t):
                raise MsgError('%s: bad topic name %r' % (rec.path, t))
            if t in topics:
                raise MsgError('topic %s is carried by both %s and %s'
                               % (t, topics[t].name, rec.name))
            topics[t] = rec
    for t, rec in topics.items():
        if t in records and records[t] is not rec:
            raise MsgError('topic %s is carried by %s, but %s.msg exists'
                           % (t, rec.name, t))
    for rec in records.values():
        for f in rec.fields:
            if not f.is_basic:
                if f.type_name not in records:
                    raise MsgError('%s: unknown type %r' % (rec.path, f.type_name))
                nested = records[f.type_name]
                if f.type_name not in nested.topics:
                    # The printer and the log format look nested types up by topic name.
                    raise MsgError('%s: nested record %s is not a topic of its own'
                                   % (rec.path, f.type_name))
                f.record = nested
    done = set()
    for rec in records.values():
        _layout(rec, done, [])
    return records, topics


def _layout(rec, done, stack):
    if rec.name in done:
        return
    if rec.name in stack:
        raise MsgError('%s: records nest in a cycle: %s'
                       % (rec.path, ' -> '.join(stack + [rec.name])))
    for f in rec.fields:
        if f.record is not None:
            _layout(f.record, done, stack + [rec.name])
    first, rest = rec.fields[0], rec.fields[1:]
    # sorted() is stable: equal alignments keep their declaration order.
    ordered = [first] + sorted(rest, key=lambda f: -f.alignment)
    offset = 0
    for f in ordered:
        assert offset % f.alignment == 0
        f.offset = offset
        offset += f.size
    rec.size_no_padding = offset
    rec.size = (offset + 7) // 8 * 8
    rec.memory_fields = list(ordered)
    if rec.size > offset:
        pad = Field('uint8', rec.size - offset, '_padding0', '', True)
        pad.offset = offset
        rec.memory_fields.append(pad)
    if rec.size > 0xFFFF:
        raise MsgError('%s: record too large' % rec.path)
    done.add(rec.name)


def fields_text(rec):
    """The o_fields description as bytes: per entry the type code (or the
    nested topic name), an optional [N], a blank, the name and ';'."""
    out = bytearray()
    for f in rec.memory_fields:
        if f.is_basic:
            out.append(BASIC_TYPES[f.type_name][2])
        else:
            out += f.type_name.encode()
        if f.is_array:
            out += b'[%d]' % f.count
        out += b' ' + f.name.encode() + b';'
    return bytes(out)


def sorted_topics(topics):
    """Topic names in byte order: the ORB_ID numbering."""
    return sorted(topics, key=lambda t: t.encode())
