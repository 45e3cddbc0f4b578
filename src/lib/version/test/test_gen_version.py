"""The build identity generator: revisions of a checkout, zeros elsewhere,
and an unchanged header left untouched."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

GEN = None


def generate(source, out, *extra):
    subprocess.run([sys.executable, GEN, "--source", source, "--out", out, *extra], check=True)
    with open(out) as f:
        return dict(re.findall(r"#define (\w+) (\S+)", f.read()))


def git(cwd, *args):
    subprocess.run(["git", "-C", cwd, "-c", "user.name=t", "-c", "user.email=t@t", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class GenVersionTest(unittest.TestCase):
    def test_outside_a_checkout_everything_is_zero(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "src")
            os.mkdir(src)
            v = generate(src, os.path.join(d, "v.h"), "--mavlink-definitions", os.path.join(d, "none"))
            self.assertEqual(v["TAV_GIT_VERSION_STR"], '"%s"' % ("0" * 40))
            self.assertEqual(v["TAV_OS_GIT_VERSION_STR"], '"%s"' % ("0" * 40))
            self.assertEqual(v["TAV_GIT_VERSION_BINARY"], "0x0000000000000000ULL")
            self.assertEqual(v["MAVLINK_LIB_GIT_VERSION_BINARY"], "0x0000000000000000ULL")
            self.assertEqual(v["TAV_GIT_TAG_STR"], '"v0.1.0-unknown"')

    def test_a_checkout_gives_its_revisions_and_tag(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "src")
            os.makedirs(os.path.join(src, "platforms", "emulation"))
            with open(os.path.join(src, "platforms", "emulation", "os.c"), "w") as f:
                f.write("os\n")
            git(src, "init", "-q")
            git(src, "add", "-A")
            git(src, "commit", "-qm", "os")
            with open(os.path.join(src, "fw.c"), "w") as f:
                f.write("fw\n")
            git(src, "add", "-A")
            git(src, "commit", "-qm", "fw")
            git(src, "tag", "v1.4.2")
            head = subprocess.run(["git", "-C", src, "rev-parse", "HEAD"], stdout=subprocess.PIPE,
                                  check=True).stdout.decode().strip()
            first = subprocess.run(["git", "-C", src, "rev-parse", "HEAD~1"], stdout=subprocess.PIPE,
                                   check=True).stdout.decode().strip()
            out = os.path.join(d, "v.h")
            v = generate(src, out)
            self.assertEqual(v["TAV_GIT_VERSION_STR"], '"%s"' % head)
            self.assertEqual(v["TAV_GIT_VERSION_BINARY"], "0x%sULL" % head[:16])
            self.assertEqual(v["TAV_OS_GIT_VERSION_STR"], '"%s"' % first)
            self.assertEqual(v["TAV_GIT_TAG_STR"], '"v1.4.2-0-g%s"' % head[:7])

            # Same content: the file is not rewritten.
            before = os.stat(out).st_mtime_ns
            os.utime(out, ns=(before - 10**9, before - 10**9))
            generate(src, out)
            self.assertEqual(os.stat(out).st_mtime_ns, before - 10**9)

            # A modified tree is marked dirty.
            with open(os.path.join(src, "fw.c"), "w") as f:
                f.write("changed\n")
            v = generate(src, out)
            self.assertEqual(v["TAV_GIT_TAG_STR"], '"v1.4.2-0-g%s-dirty"' % head[:7])

    def test_definitions_digest_follows_their_content(self):
        with tempfile.TemporaryDirectory() as d:
            defs = os.path.join(d, "defs")
            os.mkdir(defs)
            with open(os.path.join(defs, "common.xml"), "w") as f:
                f.write("<mavlink/>\n")
            a = generate(d, os.path.join(d, "a.h"), "--mavlink-definitions", defs)
            with open(os.path.join(defs, "common.xml"), "w") as f:
                f.write("<mavlink><x/></mavlink>\n")
            b = generate(d, os.path.join(d, "b.h"), "--mavlink-definitions", defs)
            self.assertRegex(a["MAVLINK_LIB_GIT_VERSION_BINARY"], r"^0x[0-9a-f]{16}ULL$")
            self.assertNotEqual(a["MAVLINK_LIB_GIT_VERSION_BINARY"], b["MAVLINK_LIB_GIT_VERSION_BINARY"])


if __name__ == "__main__":
    GEN = sys.argv.pop(1)
    unittest.main()
