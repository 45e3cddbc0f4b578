"""The start-up script language and the file sandbox, driven through the console."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import Instance, main, run_board as boot  # noqa: E402

BOARD = None

# A script on the card exercising what the start-up scripts rely on.
SCRIPT = r"""
# comment lines are skipped
set +e
set PREFIX /fs/micro
set FILE ${PREFIX}sd/data.txt
echo joined:${PREFIX}sd
if [ -f $FILE ]
then
	echo has-file
	if [ -d /fs/microsd/sub ]
	then
		echo nested-then
	else
		echo nested-else
	fi
else
	echo no-file
fi
if [ $EMPTY = "" ]
then
	echo empty-ok
fi
if [ a != b -o x = y ]
then
	echo or-ok
fi
no_such_command arg
echo after-unknown
cat /fs/microsd/missing.txt
echo after-failure
. /fs/microsd/lib.sh
echo from-lib:$LIBVAR
sh /fs/microsd/child.sh
echo child-var:$CHILDVAR
unset LIBVAR
echo unset:$LIBVAR
"""

LIB = "set LIBVAR lib-value\n"
CHILD = "set CHILDVAR child-value\necho in-child:$CHILDVAR\n"


def run_board(commands, setup=None, check=None, timeout=60):
    """A boot with the commands piped in on a fresh instance with a card;
    `setup` and `check` see the instance and card folders before and after."""
    with Instance() as inst:
        card = inst.card()
        os.makedirs(card)
        if setup:
            setup(inst.path, card)
        rc, out = boot(BOARD, commands, instance=inst.path, timeout=timeout)
        if check:
            check(inst.path, card)
        return rc, out


def card_files(inst, card):
    for name, text in (("script.sh", SCRIPT), ("lib.sh", LIB), ("child.sh", CHILD), ("data.txt", "x\n")):
        with open(os.path.join(card, name), "w") as f:
            f.write(text)


class ScriptLanguageTest(unittest.TestCase):
    def test_script_features(self):
        rc, out = run_board("mount -t vfat /dev/mmcsd0 /fs/microsd\nsh /fs/microsd/script.sh\n", card_files)
        self.assertEqual(rc, 0, out)
        expected = ["joined:/fs/microsd", "has-file", "nested-else", "empty-ok", "or-ok",
                    "command not found", "after-unknown", "after-failure", "from-lib:lib-value",
                    "in-child:child-value", "child-var:\n", "unset:\n"]
        pos = 0
        for e in expected:
            i = out.find(e, pos)
            self.assertGreaterEqual(i, 0, "missing %r after position %d in:\n%s" % (e, pos, out))
            pos = i + len(e)
        self.assertNotIn("no-file", out)
        self.assertNotIn("nested-then", out)

    def test_set_e_stops_a_script(self):
        def setup(inst, card):
            with open(os.path.join(card, "stop.sh"), "w") as f:
                f.write("set -e\necho before\ncat /fs/microsd/missing.txt\necho not-reached\n")
        rc, out = run_board("mount -t vfat /dev/mmcsd0 /fs/microsd\nsh /fs/microsd/stop.sh\necho shell-goes-on\n", setup)
        self.assertIn("before", out)
        self.assertNotIn("not-reached", out)
        self.assertIn("shell-goes-on", out)


class SandboxTest(unittest.TestCase):
    def test_paths_cannot_leave_the_instance(self):
        def setup(inst, card):
            with open(os.path.join(inst, "secret.txt"), "w") as f:
                f.write("host-secret\n")
            os.symlink(os.path.join(inst, "secret.txt"), os.path.join(card, "link.txt"))
            os.symlink("/etc", os.path.join(card, "hostetc"))
        escaped = []

        def check(inst, card):
            escaped.extend(n for n in ("escaped.txt", "escaped2.txt") if os.path.exists(os.path.join(inst, n)))

        attempts = ["cat /fs/microsd/../secret.txt",
                    "cat /fs/microsd/link.txt",
                    "ls /fs/microsd/hostetc",
                    "cat /fs/microsd/hostetc/passwd",
                    "echo written > /fs/microsd/../escaped.txt",
                    "cp /fs/microsd/link.txt /fs/microsd/../escaped2.txt"]
        cmds = "mount -t vfat /dev/mmcsd0 /fs/microsd\n" + "".join(a + "\n" for a in attempts) + "echo done\n"
        rc, out = run_board(cmds, setup, check)
        self.assertIn("done", out)
        self.assertNotIn("host-secret", out)
        self.assertNotIn("root:", out)
        self.assertEqual(escaped, [])
        # every attempt is answered with an error line
        self.assertGreaterEqual(out.count("nsh: "), len(attempts), out)


class CardTest(unittest.TestCase):
    def test_deeply_nested_folders_are_formatted(self):
        def setup(inst, card):
            path = os.path.join(card, *(["d"] * 200))
            os.makedirs(path)
            with open(os.path.join(path, "f"), "w") as f:
                f.write("deep\n")
        left = []

        def check(inst, card):
            left.extend(os.listdir(card))

        rc, out = run_board("umount /fs/microsd\nmkfatfs /dev/mmcsd0\necho format:$?\n", setup, check)
        self.assertEqual(rc, 0, out)
        self.assertIn("format:0", out)
        self.assertEqual(left, [])


if __name__ == "__main__":
    main(globals())
