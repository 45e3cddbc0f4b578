#!/usr/bin/env python3
"""Collects the parameter definition files (*.params) into the compiled
parameter table (C++ header and source) and a JSON metadata file.

Definition file format (one file per owner; '#' starts a comment line):

    group Multicopter Rate Control

    param MC_ROLLRATE_P float 0.15
        short Roll rate P gain
        long Optional longer text shown by a ground station.
        unit 1/s
        min 0.01
        max 0.5
        decimal 3
        increment 0.01
        reboot
        volatile
        chosen Why this default was picked where no design value exists.

    param COM_LOW_BAT_ACT int32 0
        short Battery failsafe action
        value 0 Warning
        value 1 Return

    param RC_MAP_FLTM_BTN int32 0
        short Channels used as mode buttons
        bit 0 Channel 1

    for i 0..3
    param CAL_ACC${i}_ID int32 0
        short ID of accelerometer slot ${i}
    param CA_SP0_ANG${i} float [0, 140, 220, 0]
        short Angle of swash plate servo ${i+1}
    end

Types: int32, float, bool (stored as int32, shown as a switch). Inside a
'for' block ${var} and ${var+N}/${var-N} are replaced in every line, and a
default written as a list gives one value per iteration.
"""

import argparse
import json
import math
import re
import sys

MAX_NAME_LEN = 16
FLT_MAX = 3.4028234663852886e38
NAME_RE = re.compile(r'^[A-Z][A-Z0-9_]*$')
FLOAT_RE = re.compile(r'^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$')
INT_RE = re.compile(r'^-?\d+$')
SUBST_RE = re.compile(r'\$\{(\w+)([+-]\d+)?\}')
FOR_RE = re.compile(r'^for\s+(\w+)\s+(-?\d+)\.\.(-?\d+)$')

TYPE_CODES = {'int32': 1, 'float': 2}
TEXT_KEYS = ('short', 'long', 'unit', 'chosen')
NUMBER_KEYS = ('min', 'max', 'increment')
FLAG_KEYS = ('reboot', 'volatile')


class DefinitionError(Exception):
	pass


class Param:
	def __init__(self, name, kind, default_text, group, where):
		self.name = name
		self.kind = kind            # int32, float or bool
		self.default_text = default_text
		self.group = group
		self.where = where          # "file:line" of the param line
		self.attrs = {}
		self.values = []            # (int, label)
		self.bits = []              # (int, label)
		self.default = None

	@property
	def type(self):
		return 'float' if self.kind == 'float' else 'int32'


def fail(where, message):
	raise DefinitionError(f'{where}: {message}')


def parse_number(text, where, what):
	if INT_RE.match(text):
		return int(text)
	if FLOAT_RE.match(text):
		value = float(text)
		if math.isfinite(value):
			return value
	fail(where, f'{what} "{text}" is not a number')


def substitute(text, env, where):
	def repl(match):
		var, offset = match.group(1), match.group(2)
		if var not in env:
			fail(where, f'unknown variable "{var}"')
		return str(env[var] + (int(offset) if offset else 0))
	return SUBST_RE.sub(repl, text)


def expand_lines(path, text):
	"""Returns (where, line, iteration index or None, iteration count) with
	'for' blocks unrolled."""
	out = []
	block = None  # (var, first, last, lines, where)
	for number, raw in enumerate(text.splitlines(), 1):
		where = f'{path}:{number}'
		stripped = raw.strip()
		if not stripped or stripped.startswith('#'):
			continue
		indented = raw[0] in ' \t'
		if not indented:
			match = FOR_RE.match(stripped)
			if match:
				if block:
					fail(where, '"for" blocks cannot be nested')
				first, last = int(match.group(2)), int(match.group(3))
				if last < first:
					fail(where, 'empty "for" range')
				block = (match.group(1), first, last, [], where)
				continue
			if stripped == 'end':
				if not block:
					fail(where, '"end" without "for"')
				var, first, last, lines, _ = block
				count = last - first + 1
				for k, value in enumerate(range(first, last + 1)):
					for line_where, line in lines:
						out.append((line_where, substitute(line, {var: value}, line_where), k, count))
				block = None
				continue
		if block:
			block[3].append((where, raw))
		else:
			if SUBST_RE.search(raw):
				fail(where, '${...} outside a "for" block')
			out.append((where, raw, None, 1))
	if block:
		fail(block[4], '"for" without "end"')
	return out


def pick_default(text, index, count, where):
	if not text.startswith('['):
		return text
	if not text.endswith(']'):
		fail(where, f'unterminated default list "{text}"')
	items = [t.strip() for t in text[1:-1].split(',')]
	if index is None:
		fail(where, 'a default list is only allowed inside a "for" block')
	if len(items) != count:
		fail(where, f'default list has {len(items)} values for {count} iterations')
	return items[index]


def parse_file(path, text):
	params = []
	group = None
	current = None
	for where, line, index, count in expand_lines(path, text):
		indented = line[0] in ' \t'
		words = line.split(None, 1)
		key = words[0]
		rest = words[1].strip() if len(words) > 1 else ''
		if not indented:
			if key == 'group':
				if not rest:
					fail(where, '"group" needs a name')
				group = rest
				current = None
			elif key == 'param':
				fields = rest.split(None, 2)
				if len(fields) != 3:
					fail(where, 'expected "param NAME TYPE DEFAULT"')
				name, kind, default_text = fields
				current = Param(name, kind, pick_default(default_text.strip(), index, count, where), group, where)
				params.append(current)
			else:
				fail(where, f'unknown statement "{key}"')
			continue
		if current is None:
			fail(where, 'attribute outside a "param" block')
		add_attribute(current, key, rest, where)
	for p in params:
		check_param(p)
	return params


def add_attribute(p, key, rest, where):
	if key in ('value', 'bit'):
		fields = rest.split(None, 1)
		if len(fields) != 2 or not INT_RE.match(fields[0]):
			fail(where, f'expected "{key} NUMBER LABEL"')
		(p.values if key == 'value' else p.bits).append((int(fields[0]), fields[1]))
		return
	if key in p.attrs:
		fail(where, f'"{key}" given twice for {p.name}')
	if key in FLAG_KEYS:
		if rest:
			fail(where, f'"{key}" takes no value')
		p.attrs[key] = True
	elif key in TEXT_KEYS:
		if not rest:
			fail(where, f'"{key}" needs a text')
		p.attrs[key] = rest
	elif key in NUMBER_KEYS:
		p.attrs[key] = parse_number(rest, where, key)
	elif key == 'decimal':
		if not re.match(r'^\d+$', rest):
			fail(where, '"decimal" needs a whole number')
		p.attrs[key] = int(rest)
	else:
		fail(where, f'unknown attribute "{key}"')


def check_param(p):
	where = p.where
	if not NAME_RE.match(p.name):
		fail(where, f'invalid name "{p.name}"')
	if len(p.name) > MAX_NAME_LEN:
		fail(where, f'name "{p.name}" is longer than {MAX_NAME_LEN} characters')
	if p.kind not in ('int32', 'float', 'bool'):
		fail(where, f'{p.name}: unknown type "{p.kind}" (int32, float or bool)')
	if 'short' not in p.attrs:
		fail(where, f'{p.name}: missing "short" description')
	text = p.default_text
	if p.kind == 'float':
		if not FLOAT_RE.match(text):
			fail(where, f'{p.name}: default "{text}" is not a float')
		value = float(text)
		if abs(value) > FLT_MAX:
			fail(where, f'{p.name}: default "{text}" does not fit a float')
		p.default = value
		if p.values or p.bits:
			fail(where, f'{p.name}: values and bits need an integer parameter')
	else:
		if not INT_RE.match(text):
			fail(where, f'{p.name}: default "{text}" is not an integer')
		value = int(text)
		if not -2**31 <= value < 2**31:
			fail(where, f'{p.name}: default {value} does not fit int32')
		if p.kind == 'bool' and value not in (0, 1):
			fail(where, f'{p.name}: a bool default is 0 or 1')
		if 'decimal' in p.attrs:
			fail(where, f'{p.name}: "decimal" needs a float parameter')
		p.default = value
	low, high = p.attrs.get('min'), p.attrs.get('max')
	if low is not None and high is not None and low > high:
		fail(where, f'{p.name}: min {low} is above max {high}')
	if low is not None and p.default < low:
		fail(where, f'{p.name}: default {text} is below min {low}')
	if high is not None and p.default > high:
		fail(where, f'{p.name}: default {text} is above max {high}')
	for label, entries, limit in (('value', p.values, None), ('bit', p.bits, 31)):
		seen = set()
		for number, _ in entries:
			if number in seen:
				fail(where, f'{p.name}: {label} {number} given twice')
			if limit is not None and not 0 <= number <= limit:
				fail(where, f'{p.name}: bit {number} outside 0..{limit}')
			seen.add(number)


def collect(paths):
	params = {}
	for path in paths:
		with open(path, encoding='utf-8') as f:
			for p in parse_file(path, f.read()):
				if p.name in params:
					fail(p.where, f'{p.name} already defined at {params[p.name].where}')
				params[p.name] = p
	# Handle order is the byte order of the names, as strcmp sees them.
	return [params[name] for name in sorted(params, key=lambda n: n.encode('ascii'))]


def c_float(text):
	if '.' not in text and 'e' not in text.lower():
		text += '.0'
	return text + 'f'


def write_if_changed(path, content):
	try:
		with open(path, encoding='utf-8') as f:
			if f.read() == content:
				return
	except FileNotFoundError:
		pass
	with open(path, 'w', encoding='utf-8') as f:
		f.write(content)


HEADER_NOTE = '// Generated by tools/params/generate_params.py from the *.params files; do not edit.\n'


def render_header(params):
	volatile = [i for i, p in enumerate(params) if p.attrs.get('volatile')]
	lines = [HEADER_NOTE, '#pragma once', '',
		'#include <stdint.h>', '#include <type_traits>', '',
		'#include <parameters/param_types.h>', '',
		'namespace tav', '{', '',
		f'constexpr uint16_t parameters_count = {len(params)};',
		f'constexpr uint16_t parameters_volatile_count = {len(volatile)};', '',
		'// Name and compiled default of every parameter, sorted by name (strcmp order).',
		'extern const param_info_s parameters[parameters_count];', '',
		'// The handle of every parameter, named after it.',
		'enum class params : uint16_t {']
	lines += [f'\t{p.name} = {i},' for i, p in enumerate(params)]
	lines += ['};', '',
		'// Type code of every parameter, by handle.',
		'inline constexpr param_type_t parameters_type[parameters_count] = {']
	lines += [f'\t{TYPE_CODES[p.type]}, // {p.name}' for p in params]
	lines += ['};', '',
		'// Handles of the parameters that the system itself rewrites, ascending.',
		'inline constexpr param_t parameters_volatile[parameters_volatile_count] = {']
	lines += [f'\t{i}, // {params[i].name}' for i in volatile]
	lines += ['};', '',
		'constexpr param_type_t param_type_of(params p)',
		'{',
		'\treturn parameters_type[static_cast<uint16_t>(p)];',
		'}', '',
		'// The C++ type that holds the value of parameter p.',
		'template <params p>',
		'using param_value_t = std::conditional_t<param_type_of(p) == PARAM_TYPE_FLOAT, float, int32_t>;',
		'', '} // namespace tav', '']
	return '\n'.join(lines)


def render_source(params, header_include):
	lines = [HEADER_NOTE, f'#include <{header_include}>', '',
		'namespace tav', '{', '',
		'const param_info_s parameters[parameters_count] = {']
	for p in params:
		if p.type == 'float':
			value = f'param_value_u{{{c_float(p.default_text)}}}'
		else:
			value = f'param_value_u{{static_cast<int32_t>({p.default})}}'
		lines.append(f'\t{{"{p.name}", {value}}},')
	lines += ['};', '', '} // namespace tav', '']
	return '\n'.join(lines)


def metadata(p):
	entry = {'name': p.name, 'type': 'Float' if p.type == 'float' else 'Int32', 'default': p.default}
	if p.group:
		entry['group'] = p.group
	entry['shortDesc'] = p.attrs['short']
	optional = (('long', 'longDesc'), ('unit', 'units'), ('min', 'min'), ('max', 'max'),
		('decimal', 'decimalPlaces'), ('increment', 'increment'))
	for key, field in optional:
		if key in p.attrs:
			entry[field] = p.attrs[key]
	if p.kind == 'bool':
		entry['boolean'] = True
	if p.values:
		entry['values'] = [{'value': v, 'description': d} for v, d in sorted(p.values)]
	if p.bits:
		entry['bitmask'] = [{'index': b, 'description': d} for b, d in sorted(p.bits)]
	entry['rebootRequired'] = bool(p.attrs.get('reboot'))
	entry['volatile'] = bool(p.attrs.get('volatile'))
	return entry


def render_json(params):
	doc = {'version': 1, 'parameters': [metadata(p) for p in params]}
	return json.dumps(doc, indent=1, ensure_ascii=False) + '\n'


def main(argv=None):
	parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
	parser.add_argument('--header', required=True, help='generated C++ header')
	parser.add_argument('--header-include', default='parameters/param_table.hpp',
		help='include path of the header as the source names it')
	parser.add_argument('--source', required=True, help='generated C++ source')
	parser.add_argument('--json', required=True, help='generated metadata file')
	parser.add_argument('files', nargs='+', help='parameter definition files')
	args = parser.parse_args(argv)
	try:
		params = collect(sorted(args.files))
	except DefinitionError as e:
		print(f'error: {e}', file=sys.stderr)
		return 1
	write_if_changed(args.header, render_header(params))
	write_if_changed(args.source, render_source(params, args.header_include))
	write_if_changed(args.json, render_json(params))
	return 0


if __name__ == '__main__':
	sys.exit(main())
