"""Checks of the MAVLink library generator: layout rules, the choice of development
messages, and the errors it reports for bad definitions."""
import argparse
import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

GENERATOR = None
DEFINITIONS = None


def load_generator():
    sys.path.insert(0, os.path.dirname(os.path.abspath(GENERATOR)))
    import generate_mavlink
    return generate_mavlink


def message_set(xml_messages, folder):
    path = os.path.join(folder, 'set.xml')
    with open(path, 'w') as fh:
        fh.write('<?xml version="1.0"?>\n<mavlink><version>3</version><messages>%s</messages></mavlink>\n'
                 % xml_messages)
    return path


class GeneratorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gen = load_generator()

    def run_generator(self, *args):
        err = io.StringIO()
        with redirect_stderr(err):
            rc = self.gen.main(list(args))
        return rc, err.getvalue()

    def layout(self, fields):
        with tempfile.TemporaryDirectory() as tmp:
            mset = self.gen.MessageSet()
            mset.load(message_set('<message id="1" name="PROBE">%s</message>' % fields, tmp))
            mset.finish()
            return mset.messages[0]

    def test_checksum_is_crc16_mcrf4xx(self):
        self.assertEqual(self.gen.x25_crc(b'123456789'), 0x6F91)

    def test_base_fields_sorted_by_size_stably_extensions_kept_in_order(self):
        m = self.layout('<field type="uint8_t" name="a">.</field><field type="float[2]" name="b">.</field>'
                        '<field type="uint16_t" name="c">.</field><field type="int32_t" name="d">.</field>'
                        '<extensions/><field type="uint8_t" name="e">.</field>'
                        '<field type="double" name="f">.</field>')
        self.assertEqual([(f.name, f.offset) for f in m.wire_fields],
                         [('b', 0), ('d', 8), ('c', 12), ('a', 14), ('e', 15), ('f', 16)])
        self.assertEqual((m.min_len, m.max_len), (15, 24))

    def test_extension_fields_leave_crc_extra_unchanged(self):
        base = '<field type="uint8_t" name="a">.</field><field type="uint16_t[3]" name="b">.</field>'
        plain = self.layout(base)
        extended = self.layout(base + '<extensions/><field type="uint32_t" name="x">.</field>')
        renamed = self.layout(base.replace('"a"', '"z"'))
        self.assertEqual(plain.crc_extra, extended.crc_extra)
        self.assertNotEqual(plain.crc_extra, renamed.crc_extra)

    def test_bad_definitions_are_reported(self):
        cases = {
            'unknown type': '<message id="1" name="A"><field type="uint24_t" name="x">.</field></message>',
            'twice': '<message id="1" name="A"><field type="uint8_t" name="x">.</field></message>'
                     '<message id="1" name="B"><field type="uint8_t" name="x">.</field></message>',
            'payload of': '<message id="1" name="A"><field type="uint8_t[200]" name="x">.</field>'
                          '<field type="uint8_t[60]" name="y">.</field></message>',
            'clashes': '<message id="1" name="A"><field type="uint8_t" name="msg">.</field></message>',
            'no fields': '<message id="1" name="A"></message>',
        }
        for expected, xml in cases.items():
            with self.subTest(expected), tempfile.TemporaryDirectory() as tmp:
                rc, err = self.run_generator('--xml', message_set(xml, tmp), '--output', tmp, '--list')
                self.assertEqual(rc, 1)
                self.assertIn(expected, err)

    def test_development_messages_only_when_chosen(self):
        common = os.path.join(DEFINITIONS, 'common.xml')
        dev = os.path.join(DEFINITIONS, 'development.xml')
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, 'out')
            self.assertEqual(self.run_generator('--xml', common, '--output', out)[0], 0)
            plain = set(os.listdir(os.path.join(out, 'mavlink')))
            self.assertIn('mavlink_msg_heartbeat.h', plain)
            self.assertIn('mavlink_msg_event.h', plain)  # work in progress in the common set
            self.assertNotIn('mavlink_msg_group_start.h', plain)

            rc, _ = self.run_generator('--xml', common, '--extra-xml', dev, '--extra-messages', 'GROUP_START',
                                       '--output', out)
            self.assertEqual(rc, 0)
            chosen = set(os.listdir(os.path.join(out, 'mavlink')))
            self.assertEqual(chosen - plain, {'mavlink_msg_group_start.h'})

            rc, err = self.run_generator('--xml', common, '--extra-xml', dev, '--extra-messages', 'NO_SUCH',
                                         '--output', out, '--list')
            self.assertEqual(rc, 1)
            self.assertIn('NO_SUCH', err)

    def test_listed_outputs_are_the_written_files(self):
        common = os.path.join(DEFINITIONS, 'common.xml')
        with tempfile.TemporaryDirectory() as tmp:
            out = io.StringIO()
            sys_stdout = sys.stdout
            sys.stdout = out
            try:
                self.assertEqual(self.gen.main(['--xml', common, '--output', tmp, '--list']), 0)
            finally:
                sys.stdout = sys_stdout
            listed = set(out.getvalue().split())
            self.assertEqual(self.gen.main(['--xml', common, '--output', tmp]), 0)
            written = {'mavlink/' + n for n in os.listdir(os.path.join(tmp, 'mavlink'))}
            self.assertEqual(listed, written)


if __name__ == '__main__':
    ap = argparse.ArgumentParser()
    ap.add_argument('--generator', required=True)
    ap.add_argument('--definitions', required=True)
    args, rest = ap.parse_known_args()
    GENERATOR = args.generator
    DEFINITIONS = args.definitions
    unittest.main(argv=[sys.argv[0]] + rest)
