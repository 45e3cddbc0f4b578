#!/usr/bin/env python3
"""Stages the ROM file system: copies the files of several source trees (and
single generated files) into one directory that the board mounts as "/etc".

    stage_romfs.py --out DIR --stamp FILE
                   [--tree SRC DEST]... [--file SRC DEST]... [--exclude NAME]...

Each --tree copies every file below SRC to DEST/<path below SRC> (DEST is
relative to the staged root; "." is the root itself), skipping names given
with --exclude (files or whole folders) and hidden files. Each --file copies
one file to the path DEST. The staged directory then holds exactly these
files: anything else in it (left from an earlier build) is removed.

Refused, so that the build fails instead of staging a broken ROM: two sources
for one staged path, symbolic links, and names longer than a directory entry
of the board holds (63 bytes).
"""

import argparse
import filecmp
import os
import shutil
import sys

MAX_NAME = 63


class StagingError(Exception):
	pass


def check_name(rel, source):
	for part in rel.split('/'):
		if len(part.encode()) > MAX_NAME:
			raise StagingError('%s: name "%s" is longer than %d bytes' % (source, part, MAX_NAME))


def add(plan, rel, source):
	rel = os.path.normpath(rel).replace(os.sep, '/')

	if rel.startswith('../') or rel == '..' or os.path.isabs(rel):
		raise StagingError('%s: staged path %s leaves the ROM root' % (source, rel))

	check_name(rel, source)

	if rel in plan and plan[rel] != source:
		raise StagingError('%s and %s both stage %s' % (plan[rel], source, rel))

	plan[rel] = source


def collect_tree(plan, src, dest, excludes):
	if not os.path.isdir(src):
		raise StagingError('%s: not a directory' % src)

	for root, dirs, files in os.walk(src):
		for d in list(dirs):
			full = os.path.join(root, d)

			if d in excludes or d.startswith('.'):
				dirs.remove(d)
			elif os.path.islink(full):
				raise StagingError('%s: symbolic links are not staged' % full)

		for f in sorted(files):
			full = os.path.join(root, f)

			if f in excludes or f.startswith('.'):
				continue

			if os.path.islink(full) or not os.path.isfile(full):
				raise StagingError('%s: only plain files are staged' % full)

			rel = os.path.relpath(full, src)
			add(plan, os.path.join(dest, rel), full)


def sync(plan, out):
	os.makedirs(out, exist_ok=True)

	# Remove what is not planned (stale files of earlier builds).
	for root, dirs, files in os.walk(out, topdown=False):
		for f in files:
			full = os.path.join(root, f)
			rel = os.path.relpath(full, out).replace(os.sep, '/')

			if rel not in plan:
				os.remove(full)

		for d in dirs:
			full = os.path.join(root, d)

			if os.path.islink(full):
				os.remove(full)
			elif not os.listdir(full):
				os.rmdir(full)

	for rel, source in sorted(plan.items()):
		target = os.path.join(out, rel)
		os.makedirs(os.path.dirname(target), exist_ok=True)

		if os.path.islink(target) or os.path.isdir(target):
			raise StagingError('%s: in the way of a staged file' % target)

		if not os.path.exists(target) or not filecmp.cmp(source, target, shallow=False):
			shutil.copyfile(source, target)


def main(argv):
	ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
	ap.add_argument('--out', required=True)
	ap.add_argument('--stamp', required=True)
	ap.add_argument('--tree', nargs=2, action='append', default=[], metavar=('SRC', 'DEST'))
	ap.add_argument('--file', nargs=2, action='append', default=[], metavar=('SRC', 'DEST'))
	ap.add_argument('--exclude', action='append', default=[])
	args = ap.parse_args(argv)

	plan = {}

	try:
		for src, dest in args.tree:
			collect_tree(plan, src, dest, set(args.exclude))

		for src, dest in args.file:
			if not os.path.isfile(src) or os.path.islink(src):
				raise StagingError('%s: not a plain file' % src)

			add(plan, dest, src)

		sync(plan, args.out)

	except (StagingError, OSError) as e:
		print('stage_romfs: error: %s' % e, file=sys.stderr)
		return 1

	with open(args.stamp, 'w') as f:
		f.write('%d files\n' % len(plan))

	return 0


if __name__ == '__main__':
	sys.exit(main(sys.argv[1:]))
