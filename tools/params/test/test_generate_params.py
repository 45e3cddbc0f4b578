#!/usr/bin/env python3
"""Tests of the parameter table generator: the definition format, its error
reports and the generated outputs. With PARAMS_JSON set, also checks the
metadata file generated from the firmware's own definitions."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import generate_params as gen  # noqa: E402


def parse(text, path='test.params'):
	return gen.parse_file(path, text)


class DefinitionFormat(unittest.TestCase):
	def test_param_with_metadata(self):
		(p,) = parse(
			'group Rates\n'
			'param MC_ROLLRATE_P float 0.15\n'
			'\tshort Roll rate P gain\n'
			'\tunit 1/s\n'
			'\tmin 0.01\n'
			'\tmax 0.5\n'
			'\tdecimal 3\n'
			'\treboot\n')
		self.assertEqual((p.name, p.type, p.default, p.group), ('MC_ROLLRATE_P', 'float', 0.15, 'Rates'))
		entry = gen.metadata(p)
		self.assertEqual(entry['units'], '1/s')
		self.assertEqual((entry['min'], entry['max'], entry['decimalPlaces']), (0.01, 0.5, 3))
		self.assertTrue(entry['rebootRequired'])
		self.assertFalse(entry['volatile'])

	def test_values_bits_and_bool(self):
		a, b = parse(
			'param COM_LOW_BAT_ACT int32 0\n'
			'\tshort Battery action\n'
			'\tvalue 1 Return\n'
			'\tvalue 0 Warning\n'
			'param COM_HOME_EN bool 1\n'
			'\tshort Home enabled\n'
			'\tbit 2 Third\n')
		self.assertEqual(gen.metadata(a)['values'], [
			{'value': 0, 'description': 'Warning'}, {'value': 1, 'description': 'Return'}])
		self.assertEqual((b.type, b.default), ('int32', 1))
		self.assertTrue(gen.metadata(b)['boolean'])
		self.assertEqual(gen.metadata(b)['bitmask'], [{'index': 2, 'description': 'Third'}])

	def test_for_block_expands_names_texts_and_default_lists(self):
		params = parse(
			'for i 0..2\n'
			'param CA_SP0_ANG${i} float [0, 140, 220]\n'
			'\tshort Servo ${i+1} angle\n'
			'end\n')
		self.assertEqual([(p.name, p.default, p.attrs['short']) for p in params], [
			('CA_SP0_ANG0', 0.0, 'Servo 1 angle'),
			('CA_SP0_ANG1', 140.0, 'Servo 2 angle'),
			('CA_SP0_ANG2', 220.0, 'Servo 3 angle')])

	def test_comments_and_blank_lines_are_ignored(self):
		(p,) = parse('# heading\n\nparam A int32 -3\n\t# note\n\tshort A\n')
		self.assertEqual(p.default, -3)

	def test_errors(self):
		cases = [
			('param ABCDEFGHIJKLMNOPQ int32 0\n\tshort x\n', 'longer than 16'),
			('param lower int32 0\n\tshort x\n', 'invalid name'),
			('param A double 0\n\tshort x\n', 'unknown type'),
			('param A int32 0\n', 'missing "short"'),
			('param A float 1.2.3\n\tshort x\n', 'not a float'),
			('param A float 1e40\n\tshort x\n', 'does not fit a float'),
			('param A int32 1.5\n\tshort x\n', 'not an integer'),
			('param A int32 2147483648\n\tshort x\n', 'does not fit int32'),
			('param A bool 2\n\tshort x\n', 'bool default is 0 or 1'),
			('param A int32 0\n\tshort x\n\tmin 1\n', 'below min'),
			('param A float 3\n\tshort x\n\tmax 2\n', 'above max'),
			('param A float 1\n\tshort x\n\tmin 2\n\tmax 1\n', 'above max'),
			('param A float 1\n\tshort x\n\tvalue 0 Off\n', 'need an integer parameter'),
			('param A int32 1\n\tshort x\n\tdecimal 2\n', 'needs a float parameter'),
			('param A int32 0\n\tshort x\n\tbit 32 Too far\n', 'outside 0..31'),
			('param A int32 0\n\tshort x\n\tvalue 1 a\n\tvalue 1 b\n', 'given twice'),
			('param A int32 0\n\tshort x\n\tshort y\n', 'given twice'),
			('param A int32 0\n\tshort x\n\tcolour red\n', 'unknown attribute'),
			('param A int32 0\n\tshort x\n\treboot yes\n', 'takes no value'),
			('param A int32 0\n\tshort x\n\tmin low\n', 'not a number'),
			('param A int32 [1, 2]\n\tshort x\n', 'only allowed inside a "for" block'),
			('for i 0..2\nparam A${i} int32 [1, 2]\n\tshort x\nend\n', '2 values for 3 iterations'),
			('for i 0..1\nfor j 0..1\nend\n', 'cannot be nested'),
			('for i 0..1\nparam A${i} int32 0\n\tshort x\n', 'without "end"'),
			('end\n', 'without "for"'),
			('param A${i} int32 0\n\tshort x\n', 'outside a "for" block'),
			('for i 0..1\nparam A${j} int32 0\n\tshort x\nend\n', 'unknown variable'),
			('\tshort x\n', 'outside a "param" block'),
			('parameter A int32 0\n', 'unknown statement'),
		]
		for text, message in cases:
			with self.subTest(text=text):
				with self.assertRaises(gen.DefinitionError) as caught:
					parse(text)
				self.assertIn(message, str(caught.exception))
				self.assertTrue(str(caught.exception).startswith('test.params:'))


class Outputs(unittest.TestCase):
	def setUp(self):
		self.dir = tempfile.TemporaryDirectory()
		self.addCleanup(self.dir.cleanup)

	def write(self, name, text):
		path = os.path.join(self.dir.name, name)
		with open(path, 'w', encoding='utf-8') as f:
			f.write(text)
		return path

	def test_handles_follow_byte_order_of_names(self):
		# '_' sorts after the letters and digits, as strcmp sees it.
		a = self.write('a.params', 'param CA_R_REV int32 0\n\tshort x\nparam CA_ROTOR0_AX float 0\n\tshort x\n')
		b = self.write('b.params', 'param CA_R0_SLEW float 0\n\tshort x\nparam CAL_ACC0_ID int32 0\n\tshort x\n')
		names = [p.name for p in gen.collect([a, b])]
		self.assertEqual(names, ['CAL_ACC0_ID', 'CA_R0_SLEW', 'CA_ROTOR0_AX', 'CA_R_REV'])

	def test_duplicate_across_files(self):
		a = self.write('a.params', 'param A int32 0\n\tshort x\n')
		b = self.write('b.params', 'param A int32 1\n\tshort y\n')
		with self.assertRaises(gen.DefinitionError) as caught:
			gen.collect([a, b])
		self.assertIn('already defined at', str(caught.exception))

	def test_generated_sources(self):
		path = self.write('a.params',
			'param B_FLOAT float 1\n\tshort x\n\tvolatile\n'
			'param A_INT int32 -7\n\tshort x\n'
			'param C_SMALL float 1e-8\n\tshort x\n')
		params = gen.collect([path])
		header = gen.render_header(params)
		source = gen.render_source(params, 'parameters/param_table.hpp')
		self.assertIn('constexpr uint16_t parameters_count = 3;', header)
		self.assertIn('\tA_INT = 0,\n\tB_FLOAT = 1,\n\tC_SMALL = 2,', header)
		self.assertIn('\t1, // A_INT\n\t2, // B_FLOAT\n\t2, // C_SMALL', header)
		self.assertIn('parameters_volatile[parameters_volatile_count] = {\n\t1, // B_FLOAT\n};', header)
		self.assertIn('{"A_INT", param_value_u{static_cast<int32_t>(-7)}},', source)
		self.assertIn('{"B_FLOAT", param_value_u{1.0f}},', source)
		self.assertIn('{"C_SMALL", param_value_u{1e-8f}},', source)

	def test_main_reports_errors_and_writes_nothing(self):
		bad = self.write('bad.params', 'param A int32 x\n\tshort x\n')
		out = [os.path.join(self.dir.name, n) for n in ('t.hpp', 't.cpp', 't.json')]
		args = ['--header', out[0], '--source', out[1], '--json', out[2], bad]
		self.assertEqual(gen.main(args), 1)
		self.assertFalse(any(os.path.exists(p) for p in out))


@unittest.skipUnless(os.environ.get('PARAMS_JSON'), 'PARAMS_JSON not set')
class FirmwareMetadata(unittest.TestCase):
	def test_every_parameter_is_described(self):
		with open(os.environ['PARAMS_JSON'], encoding='utf-8') as f:
			params = json.load(f)['parameters']
		self.assertEqual(len(params), 979)
		self.assertEqual(sum(p['volatile'] for p in params), 92)
		for p in params:
			with self.subTest(name=p['name']):
				self.assertIn(p['type'], ('Int32', 'Float'))
				self.assertTrue(p['shortDesc'])
				self.assertLessEqual(p.get('min', p['default']), p['default'])
				self.assertGreaterEqual(p.get('max', p['default']), p['default'])
				if p['type'] == 'Int32':
					self.assertIsInstance(p['default'], int)


if __name__ == '__main__':
	unittest.main()
