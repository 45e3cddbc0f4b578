import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import msgdefs  # noqa: E402


class LoadsTheDefinitions(unittest.TestCase):
    def test_load(self):
        records, topics = msgdefs.load(os.environ.get('MSG_DIR', 'msg'))
        self.assertTrue(records)


if __name__ == '__main__':
    unittest.main()
