"""The component metadata in the ROM: an xz-compressed JSON document listing the
parameter metadata with the CRC-32 of this build's file, and the header with
the CRC-32 of the document itself."""
import argparse
import json
import lzma
import os
import re
import sys
import unittest

ARGS = None


def crc32(data, crc=0):
	# Reflected polynomial 0xEDB88320, start 0, no final inversion.
	for b in data:
		crc ^= b
		for _ in range(8):
			crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
	return crc


class ComponentMetadataTest(unittest.TestCase):
	def setUp(self):
		path = os.path.join(ARGS.romfs, 'extras', 'component_general.json.xz')
		with open(path, 'rb') as f:
			self.raw = lzma.decompress(f.read())
		self.doc = json.loads(self.raw)

	def test_document(self):
		self.assertEqual(self.doc['version'], 1)
		types = {t['type']: t for t in self.doc['metadataTypes']}
		self.assertIn(1, types)
		params = types[1]
		with open(ARGS.parameters, 'rb') as f:
			self.assertEqual(params['fileCrc'], crc32(f.read()))
		for key in ('uri', 'uriFallback', 'translationUri'):
			self.assertRegex(params[key], r'^https://[^/]+/.+\.json\.xz$')
		self.assertNotEqual(params['uri'], params['uriFallback'])

	def test_header_crc(self):
		with open(ARGS.header) as f:
			text = f.read()
		m = re.search(r'TAV_COMPONENT_GENERAL_METADATA_CRC 0x([0-9A-F]{8})u', text)
		self.assertIsNotNone(m)
		self.assertEqual(int(m.group(1), 16), crc32(self.raw))
		self.assertIn('"mftp://etc/extras/component_general.json.xz"', text)

	def test_crc_of_known_text(self):
		# The transfer protocol's CRC of "123456789" (no final inversion).
		self.assertEqual(crc32(b'123456789'), 0x2DFD2D88)


if __name__ == '__main__':
	ap = argparse.ArgumentParser()
	ap.add_argument('--romfs', required=True)
	ap.add_argument('--parameters', required=True)
	ap.add_argument('--header', required=True)
	ARGS, rest = ap.parse_known_args()
	unittest.main(argv=[sys.argv[0]] + rest)
