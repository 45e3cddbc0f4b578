"""The codec against an independent BSON implementation (Debian's python3-bson).

Documents written by python3-bson are decoded by the codec (through bson_tool,
given as the first argument), and documents written by the codec are decoded
by python3-bson. Run with /usr/bin/python3, which sees Debian's packages.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import bson
from bson.binary import Binary
from bson.int64 import Int64

TOOL = None


def as_float32(value):
    """The double that a float parameter of this value is stored as."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


class Interop(unittest.TestCase):
    def setUp(self):
        handle, self.path = tempfile.mkstemp(suffix=".bson")
        os.close(handle)

    def tearDown(self):
        os.unlink(self.path)

    def tool(self, *args):
        out = subprocess.run([TOOL, *args], capture_output=True, text=True, check=False)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.splitlines()

    def decode_here(self, document):
        """The lines of both decoders of the codec, which must agree."""
        with open(self.path, "wb") as f:
            f.write(document)
        from_file = self.tool("decode", self.path)
        from_memory = self.tool("decode-memory", self.path)
        self.assertEqual(from_file, from_memory)
        return from_file

    def encode_here(self, *elements, memory=False):
        self.tool("encode-memory" if memory else "encode", self.path, *elements)
        with open(self.path, "rb") as f:
            return f.read()

    def test_decodes_numbers_written_by_python(self):
        document = bson.encode({
            "SYS_AUTOSTART": 4001,
            "NEG": -2147483648,
            "MPC_XY_P": 0.95,
            "TENTH": as_float32(0.1),
            "BIG": Int64(-(1 << 40)),
            "ON": True,
            "OFF": False,
        })
        lines = self.decode_here(document)
        self.assertEqual(lines[:-1], [
            "INT32 SYS_AUTOSTART 4001",
            "INT32 NEG -2147483648",
            "DOUBLE MPC_XY_P 0.94999999999999996",
            "DOUBLE TENTH 0.10000000149011612",
            "INT64 BIG -1099511627776",
            "BOOL ON 1",
            "BOOL OFF 0",
            "EOO",
        ])
        self.assertEqual(float(lines[2].split()[2]), 0.95)
        size = len(document)
        self.assertEqual(lines[-1], f"result 0 size {size} decoded {size} counts 2 0 0 2 2 1")

    def test_skips_strings_and_binary_written_by_python(self):
        document = bson.encode({
            "NAME": "a text the codec does not keep",
            "BLOB": Binary(b"\x00\x01\x02\x03", 128),
            "AFTER": 7,
        })
        lines = self.decode_here(document)
        self.assertEqual(lines[:-1], [
            "STRING NAME 31",
            "BINDATA BLOB 4 128",
            "INT32 AFTER 7",
            "EOO",
        ])
        size = len(document)
        self.assertEqual(lines[-1], f"result 0 size {size} decoded {size} counts 0 1 1 0 1 0")

    def test_refuses_nested_documents_and_arrays_written_by_python(self):
        for name, value in (("nested", {"inner": 1}), ("array", [1, 2])):
            with self.subTest(name):
                lines = self.decode_here(bson.encode({"FIRST": 1, name: value, "LAST": 2}))
                self.assertEqual(lines[0], "INT32 FIRST 1")
                self.assertIn("ERROR [tinybson] killed: unsupported node type", lines)
                self.assertTrue(lines[-1].startswith("result -1 "), lines[-1])
                self.assertNotIn("INT32 LAST 2", lines)

    def test_python_decodes_documents_written_here(self):
        expected = {
            "SYS_AUTOSTART": 4001,
            "MPC_XY_P": as_float32(0.95),
            "CAL_ACC0_XOFF": as_float32(-0.0123),
            "DOUBLE": 1.0 / 3.0,
            "MIN": -2147483648,
            "N" * 31: 1,
        }
        elements = [
            "i:SYS_AUTOSTART=4001",
            "f:MPC_XY_P=0.95",
            "f:CAL_ACC0_XOFF=-0.0123",
            f"d:DOUBLE={1.0 / 3.0!r}",
            "i:MIN=-2147483648",
            "i:" + "N" * 31 + "=1",
        ]
        for memory in (False, True):
            with self.subTest(memory=memory):
                document = self.encode_here(*elements, memory=memory)
                self.assertEqual(struct.unpack("<i", document[:4])[0], len(document))
                decoded = bson.decode(document)
                self.assertEqual(list(decoded.items()), list(expected.items()))
                self.assertIsInstance(decoded["SYS_AUTOSTART"], int)
                self.assertIsInstance(decoded["MPC_XY_P"], float)
                # Byte for byte what python3-bson writes for the same values.
                self.assertEqual(document, bson.encode(expected))

    def test_empty_document(self):
        for memory in (False, True):
            with self.subTest(memory=memory):
                document = self.encode_here(memory=memory)
                self.assertEqual(document, b"\x05\x00\x00\x00\x00")
                self.assertEqual(bson.decode(document), {})
        self.assertEqual(self.decode_here(bson.encode({})), ["EOO", "result 0 size 5 decoded 5 counts 0 0 0 0 0 0"])


if __name__ == "__main__":
    TOOL = sys.argv.pop(-1)
    unittest.main()
