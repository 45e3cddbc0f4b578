"""The ROM staging tool: what it copies, what it removes and what it refuses."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import stage_romfs  # noqa: E402


def make(root, files):
	for rel, text in files.items():
		path = os.path.join(root, rel)
		os.makedirs(os.path.dirname(path), exist_ok=True)
		with open(path, 'w') as f:
			f.write(text)


def listing(root):
	out = {}
	for base, _, files in os.walk(root):
		for f in files:
			path = os.path.join(base, f)
			with open(path) as fh:
				out[os.path.relpath(path, root)] = fh.read()
	return out


class StageTest(unittest.TestCase):
	def setUp(self):
		self.tmp = tempfile.TemporaryDirectory()
		self.dir = self.tmp.name
		self.out = os.path.join(self.dir, 'out')
		self.stamp = os.path.join(self.dir, 'stamp')

	def tearDown(self):
		self.tmp.cleanup()

	def stage(self, *args):
		err = io.StringIO()
		with contextlib.redirect_stderr(err):
			rc = stage_romfs.main(['--out', self.out, '--stamp', self.stamp] + list(args))
		return rc, err.getvalue()

	def test_trees_files_and_excludes(self):
		make(os.path.join(self.dir, 'rom'), {'init.d/rcS': 'a', 'init.d/airframes/1_x': 'b', 'CMakeLists.txt': 'c',
						     'test/t.cpp': 'd', '.hidden': 'e'})
		make(os.path.join(self.dir, 'board'), {'rc.board_defaults': 'f'})
		make(self.dir, {'gen.xz': 'g'})
		rc, err = self.stage('--tree', os.path.join(self.dir, 'rom'), '.',
				     '--tree', os.path.join(self.dir, 'board'), 'init.d',
				     '--file', os.path.join(self.dir, 'gen.xz'), 'extras/gen.xz',
				     '--exclude', 'CMakeLists.txt', '--exclude', 'test')
		self.assertEqual(rc, 0, err)
		self.assertEqual(listing(self.out), {'init.d/rcS': 'a', 'init.d/airframes/1_x': 'b',
						     'init.d/rc.board_defaults': 'f', 'extras/gen.xz': 'g'})
		self.assertTrue(os.path.exists(self.stamp))

	def test_stale_files_are_removed_and_changes_copied(self):
		rom = os.path.join(self.dir, 'rom')
		make(rom, {'init.d/rcS': 'a', 'init.d/airframes/1_x': 'b'})
		self.assertEqual(self.stage('--tree', rom, '.')[0], 0)
		os.remove(os.path.join(rom, 'init.d/airframes/1_x'))
		make(rom, {'init.d/rcS': 'changed'})
		self.assertEqual(self.stage('--tree', rom, '.')[0], 0)
		self.assertEqual(listing(self.out), {'init.d/rcS': 'changed'})
		self.assertFalse(os.path.exists(os.path.join(self.out, 'init.d/airframes')))

	def test_refusals(self):
		rom = os.path.join(self.dir, 'rom')
		board = os.path.join(self.dir, 'board')
		make(rom, {'init.d/rc.x': 'a'})
		make(board, {'rc.x': 'b'})
		cases = [
			(['--tree', rom, '.', '--tree', board, 'init.d'], 'both stage init.d/rc.x'),
			(['--tree', board, '..'], 'leaves the ROM root'),
			(['--tree', os.path.join(self.dir, 'missing'), '.'], 'not a directory'),
		]
		long_dir = os.path.join(self.dir, 'long')
		make(long_dir, {'n' * 64: 'x'})
		cases.append((['--tree', long_dir, '.'], 'longer than 63 bytes'))
		link_dir = os.path.join(self.dir, 'links')
		make(link_dir, {'real': 'x'})
		os.symlink('real', os.path.join(link_dir, 'link'))
		cases.append((['--tree', link_dir, '.'], 'only plain files are staged'))
		for args, message in cases:
			with self.subTest(message=message):
				rc, err = self.stage(*args)
				self.assertEqual(rc, 1)
				self.assertIn(message, err)


if __name__ == '__main__':
	unittest.main()
