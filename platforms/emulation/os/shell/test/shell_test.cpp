// The shell over fake file, task and OS services: the language, the
// built-ins, applications, interactive input and nshterm.
#include <tav_test/fake_os.h>
#include <tav_test/shell_board.h>

#include <emulation/shell.h>
#include <emulation/task.h>


#include <gtest/gtest.h>

#include <errno.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>

namespace
{

namespace fs = std::filesystem;

// Runs the shell against a fake board kept in a host directory and compares its output, error
// text, status and recorded service calls with exact expectations. Scripts are written below the
// board directory and run from there, while the files behind descriptors 0 to 2 lie beside it, out
// of a script's reach. The board starts before each test and stops after it, so files and recorded
// tasks build up within one test but not across tests. Helpers empty the output files between
// cases, since the shell's output would otherwise run together.
class ShellTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(_board.ok());
		_board.start();
	}

	void TearDown() override { _board.stop(); }

	std::string host(const std::string &name) const { return _dir + "/" + name; }

	// Board paths live below the fake's root.
	void write_file(const std::string &path, const std::string &text)
	{
		// Board paths begin with a slash and are appended as text, so /test.sh becomes
		// board/test.sh below the test directory. Joining them with the path operator would
		// replace the directory instead.
		const fs::path p = _dir + "/board" + path;
		fs::create_directories(p.parent_path());
		std::ofstream(p, std::ios::binary) << text;
	}

	// A file that cannot be opened reads as an empty string, so a check for empty text does not
	// prove that the file exists.
	static std::string read_host(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}

	std::string read_file(const std::string &path) { return read_host(_dir + "/board" + path); }
	bool exists(const std::string &path) { return fs::exists(_dir + "/board" + path); }

	std::string out() { return read_host(host("stdout")); }
	std::string err() { return read_host(host("stderr")); }

	void clear_output()
	{
		// The files are cut to zero length and not removed, so whatever holds them open goes on
		// writing to the same files that out and err read.
		fs::resize_file(host("stdout"), 0);
		fs::resize_file(host("stderr"), 0);
	}

	void set_input(const std::string &text) { std::ofstream(host("stdin"), std::ios::binary) << text; }

	// An interactive session reading `input`, its output files emptied
	// first; returns its status.
	int session(const std::string &input, bool echo = false)
	{
		// The fake is stopped while the input file is replaced and then started again, so that
		// descriptor 0 reads the new text from its beginning. Without this a second session in the
		// same test could go on from where the last one stopped.
		fake_os::files_stop();
		set_input(input);
		clear_output();
		fake_os::files_start(_dir + "/board", host("stdin"), host("stdout"), host("stderr"));
		return emu::shell_interactive(echo);
	}

	// Each script gets the same board path, which is why expected messages name /test.sh and a
	// listing of the root shows test.sh.
	int run(const std::string &script)
	{
		write_file("/test.sh", script);
		return emu::shell_run_file("/test.sh");
	}

	// Must stay the first member: the two below are initialised from it, and members are built in
	// the order of their declaration.
	tav_test::ShellBoard _board{"shell_test"};
	const std::string _dir{_board.dir()};
	tav_test::ShellServices &services{_board.services};
};

// One script with its whole expected outcome. Both texts are compared in full, so an extra message
// fails a case just as a missing one does.
struct ScriptCase {
	const char *name;
	const char *script;
	const char *out;
	int status;
	const char *err;
};

class ScriptTest : public ShellTest
{
protected:
	// Runs each script on the same board and checks output, errors and status.
	void check(const std::vector<ScriptCase> &cases)
	{
		// Files made by one case are still there for the next, but each run starts with fresh
		// variables and settings.
		for (const ScriptCase &c : cases) {
			SCOPED_TRACE(c.name);
			clear_output();
			EXPECT_EQ(run(c.script), c.status);
			EXPECT_EQ(out(), c.out);
			EXPECT_EQ(err(), c.err);
			// The three are descriptors 0, 1 and 2; a higher count means that the script left a
			// file or a redirection open.
			EXPECT_EQ(fake_os::files_open_count(), 3);
		}
	}
};

// The expected argc values show where an expanded value is split. With ARGS set to "a b", the
// quoted "$ARGS" stays one argument, while x$ARGS becomes xa and b, which with the program name
// makes 4. The listing of A and B alone also proves that variables of earlier cases, such as R,
// are gone.
TEST_F(ScriptTest, WordsQuotesAndVariables)
{
	check({
		{"blanks separate arguments", "echo a   b \"c  d\" 'e $X'\n", "a b c  d e $X\n", 0, ""},
		{"variables joined to text", "set R /\necho ${R}etc/init.d/rcS $R\n", "/etc/init.d/rcS /\n", 0, ""},
		{"adjacent variables", "set A x\nset B y\necho $A$B-${A}z \"$A $B\"\n", "xy-xz x y\n", 0, ""},
		{"unset and unknown are empty", "set A 1\nunset A\necho \"[$A]\" [$A] [$NEVER]\n", "[] [] []\n", 0, ""},
		{"set joins its values", "set A one two\necho \"$A\"\n", "one two\n", 0, ""},
		{"set to quoted empty", "set A \"\"\necho \"[$A]\"\n", "[]\n", 0, ""},
		{"backslash escapes", "echo \\$A \"\\\"q\\\" \\$B\" a\\ b\n", "$A \"q\" $B a b\n", 0, ""},
		{"comments", "# whole line\n   # indented\necho a # trailing\necho a#b\n\n", "a\na#b\n", 0, ""},
		{"lone dollar is text", "echo $ 5$ $-\n", "$ 5$ $-\n", 0, ""},
		{"last status", "set +e\napp_status 4\necho $? \"$?\"\necho $?\n", "4 4\n0\n", 0, ""},
		{"set lists variables", "set B 2\nset A 1\nset\n", "A=1\nB=2\n", 0, ""},
		{"unquoted value splits into arguments",
		 "set ARGS \"-d /dev/ttyS2 -b p:SER_TEL1_BAUD\"\napp_args start $ARGS -x\n",
		 "argc=7 [app_args][start][-d][/dev/ttyS2][-b][p:SER_TEL1_BAUD][-x]\n", 0, ""},
		{"quoted value is one argument", "set ARGS \"a b\"\napp_args \"$ARGS\" x$ARGS\n",
		 "argc=4 [app_args][a b][xa][b]\n", 0, ""},
		{"empty unquoted variable gives no argument", "set E \"\"\napp_args a $E b ${E}\n",
		 "argc=3 [app_args][a][b]\n", 0, ""},
		{"quotes give empty arguments", "app_args \"\" '' \"$E\"\n", "argc=4 [app_args][][][]\n", 0, ""},
		{"bad variable name", "set 1A x\n", "", 1, "nsh: set: '1A': bad variable name\n"},
		{"bad reference", "echo ${A\n", "", 1, "nsh: syntax error: bad variable reference\n"},
	});
}

// Skipped branches are still followed for their nesting, but their conditions are not run:
// app_args never would print a line if it were. In a script a syntax error leaves the open block
// in place, so with set +e the case without then gives three messages, the last at the end of the
// file. The quoted "fi" is looked up as a command and gives 127.
TEST_F(ScriptTest, IfThenElseFi)
{
	check({
		{"true condition", "if app_status 0\nthen\necho yes\nelse\necho no\nfi\necho end\n", "yes\nend\n", 0, ""},
		{"false condition", "if app_status 1\nthen\necho yes\nelse\necho no\nfi\necho end\n", "no\nend\n", 0, ""},
		{"no else", "if app_status 1\nthen\necho yes\nfi\necho end\n", "end\n", 0, ""},
		{"then and else carry a command", "if app_status 0\nthen echo yes\nelse echo no\nfi\n", "yes\n", 0, ""},
		{"nested, skipped branch not evaluated",
		 "if app_status 1\nthen\n\tif app_args never\n\tthen\n\t\techo a\n\telse\n\t\techo b\n\tfi\n"
		 "else\n\tif app_status 0\n\tthen\n\t\techo c\n\telse\n\t\techo d\n\tfi\nfi\n",
		 "c\n", 0, ""},
		{"three levels",
		 "if app_status 0\nthen\nif app_status 0\nthen\nif app_status 1\nthen\necho x\nelse\necho deep\nfi\n"
		 "echo mid\nfi\necho top\nfi\n",
		 "deep\nmid\ntop\n", 0, ""},
		{"unknown command is false, script goes on",
		 "if no_such_tool status\nthen\necho yes\nelse\necho no\nfi\necho end\n", "no\nend\n", 0,
		 "nsh: no_such_tool: command not found\n"},
		{"failing condition never stops", "set -e\nif app_status 3\nthen\necho yes\nfi\necho end\n", "end\n", 0, ""},
		{"condition sets the status", "if app_status 6\nthen\necho x\nfi\necho $?\n", "6\n", 0, ""},
		{"fi without if", "fi\necho x\n", "", 1, "nsh: syntax error: 'fi' without 'then'\n"},
		{"else without then", "set +e\nif app_status 0\nelse\nfi\n", "", 1,
		 "nsh: syntax error: 'else' without 'then'\nnsh: syntax error: 'fi' without 'then'\n"
		 "nsh: /test.sh: 'if' without 'fi'\n"},
		{"command before then", "if app_status 0\necho x\nthen\nfi\n", "", 1, "nsh: syntax error: 'then' expected\n"},
		{"missing fi", "if app_status 0\nthen\necho a\n", "a\n", 1, "nsh: /test.sh: 'if' without 'fi'\n"},
		{"text after fi", "if app_status 0\nthen\nfi x\n", "", 1, "nsh: syntax error: text after 'fi'\n"},
		{"quoted keyword is a command", "\"fi\"\n", "", 127, "nsh: fi: command not found\n"},
	});
}

// Under the default setting the first failing command ends the script with its own status, so
// app_status 2 gives 2 and an unknown command 127. With set +e the final status is that of the
// last command run. A refused exit does not end the script, and exit without a number gives 0
// here.
TEST_F(ScriptTest, ErrorsStopOrGoOn)
{
	check({
		{"set -e is the default and stops", "echo a\napp_status 2\necho b\n", "a\n", 2, ""},
		{"unknown command stops under set -e", "echo a\nnosuch\necho b\n", "a\n", 127,
		 "nsh: nosuch: command not found\n"},
		{"set +e goes on", "set +e\napp_status 2\nnosuch arg\necho b\n", "b\n", 0, "nsh: nosuch: command not found\n"},
		{"set -e again stops", "set +e\napp_status 1\nset -e\necho x\napp_status 1\necho y\n", "x\n", 1, ""},
		{"status of the last command", "set +e\necho a\napp_status 1\n", "a\n", 1, ""},
		{"exit ends the script", "echo a\nexit 3\necho b\n", "a\n", 3, ""},
		{"exit inside if", "if app_status 0\nthen\nexit\nfi\necho b\n", "", 0, ""},
		{"unterminated quote", "set +e\necho \"abc\necho ok\n", "ok\n", 0, "nsh: syntax error: unterminated quote\n"},
		{"unsupported set option", "set -x\n", "", 1, "nsh: set: -x: unsupported option\n"},
		{"bad exit status", "set +e\nexit nope\necho on\n", "on\n", 0, "nsh: exit: nope: bad status\n"},
	});
}

TEST_F(ScriptTest, SourceSharesAndShRunsAChild)
{
	// Changes both a variable and the error setting, so the cases can show which of the two
	// reaches the caller: with a dot both do, with sh neither.
	write_file("/inc.sh", "set X inner\nset +e\n");
	write_file("/show.sh", "echo child sees $X\nset Y child\n");
	write_file("/exit.sh", "echo a\nexit 5\necho b\n");
	write_file("/fail.sh", "echo f1\napp_status 4\necho f2\n");
	write_file("/strict.sh", "set -e\necho s1\napp_status 4\necho s2\n");
	// This script has no set +e, so it would stop at the first error anyway; the two scripts after
	// it check that the limit also holds where errors are ignored.
	write_file("/self.sh", ". /self.sh\n");
	// Calling itself twice: without an end to the whole chain at the limit it
	// would run 2^16 times.
	write_file("/twice.sh", "set +e\n. /twice.sh\n. /twice.sh\necho after\n");
	write_file("/twice_sh.sh", "set +e\nsh /twice_sh.sh\nsh /twice_sh.sh\necho after\n");

	// The child takes over the caller's settings at its start: under set +e, fail.sh goes past its
	// failing command, prints f2 and returns 0, while strict.sh turns stopping on for itself and
	// returns 4. At the nesting limit set +e does not help: neither after nor caller is printed,
	// and the message appears once.
	check({
		{"dot shares variables and settings", ". /inc.sh\necho $X\napp_status 3\necho goes on\n",
		 "inner\ngoes on\n", 0, ""},
		{"sh changes stay in the child", "set X outer\nsh /inc.sh\necho $X\napp_status 3\necho stopped\n",
		 "outer\n", 3, ""},
		{"the child starts with the parent's variables", "set X outer\nsh /show.sh\necho \"[$Y]\"\n",
		 "child sees outer\n[]\n", 0, ""},
		{"exit in a dot script ends the caller", ". /exit.sh\necho c\n", "a\n", 5, ""},
		{"exit in sh ends the child only", "set +e\nsh /exit.sh\necho c $?\n", "a\nc 5\n", 0, ""},
		{"a failing sourced script fails the caller", ". /fail.sh\necho no\n", "f1\n", 4, ""},
		{"the child starts with the parent's settings", "set +e\nsh /fail.sh\necho yes $?\n",
		 "f1\nf2\nyes 0\n", 0, ""},
		{"the child's settings stay its own", "set +e\nsh /strict.sh\necho yes $?\napp_status 1\necho still\n",
		 "s1\nyes 4\nstill\n", 0, ""},
		{"source is a synonym", "source /inc.sh\necho $X\n", "inner\n", 0, ""},
		{"missing script", ". /none.sh\n", "", 1, "nsh: /none.sh: No such file or directory\n"},
		{"endless recursion refused", ". /self.sh\n", "", 1, "nsh: /self.sh: scripts nested too deeply\n"},
		{"the limit ends the whole chain of dot scripts", "set +e\n. /twice.sh\necho caller\n", "", 1,
		 "nsh: /twice.sh: scripts nested too deeply\n"},
		{"the limit ends the whole chain of sh scripts", "set +e\nsh /twice_sh.sh\necho caller\n", "", 1,
		 "nsh: /twice_sh.sh: scripts nested too deeply\n"},
		{"sh needs a file", "sh\n", "", 1, "nsh: sh: usage: sh FILE\n"},
	});
}

// Only descriptor 1 is redirected, so the message about an unknown command still arrives on the
// console and its target file is left empty. Writing s over a longer text must leave just s, which
// shows that > truncates. A target that expands to nothing is refused in the same way as a missing
// one.
TEST_F(ScriptTest, Redirection)
{
	check({
		{"create, append, truncate",
		 "echo one > /f.txt\necho two >>/f.txt\ncat /f.txt\necho long text >/g.txt\necho s > /g.txt\ncat /g.txt\n",
		 "one\ntwo\ns\n", 0, ""},
		{"an application's output", "app_args x > /a.txt\necho after\ncat /a.txt\n",
		 "after\nargc=2 [app_args][x]\n", 0, ""},
		{"target from a variable", "set F /v.txt\necho v >> $F\ncat /v.txt\n", "v\n", 0, ""},
		{"a child script's output", "echo 'echo from child' > /c.sh\nsh /c.sh > /c.out\ncat /c.out\n",
		 "from child\n", 0, ""},
		{"errors still reach the console", "set +e\nnosuch > /e.txt\ncat /e.txt\n", "", 0,
		 "nsh: nosuch: command not found\n"},
		{"unwritable target", "echo x > /nodir/f.txt\n", "", 1, "nsh: /nodir/f.txt: No such file or directory\n"},
		{"missing target", "echo x >\n", "", 1, "nsh: syntax error: missing file after '>'\n"},
		{"empty target", "echo x > $NONE\n", "", 1, "nsh: syntax error: missing file after '>'\n"},
	});
}

TEST_F(ScriptTest, Background)
{
	// The expected order, with bg before fg, needs a fake that finishes a job before the shell
	// goes on to its next line. Setting X to 2 in a job leaves the shell's own X at 1, because the
	// job works on a copy.
	check({
		{"an application", "app_args bg &\necho fg\n", "argc=2 [app_args][bg]\nfg\n", 0, ""},
		{"a built-in with a redirection", "echo bg > /bg.txt &\necho fg\ncat /bg.txt\n", "fg\nbg\n", 0, ""},
		{"a failing application does not fail the line", "app_status 3 &\necho ok\n", "ok\n", 0, ""},
		{"a job changes only its copy", "set X 1\nset X 2 &\necho $X\n", "1\n", 0, ""},
		{"a job sees the variables", "echo 'echo job $X' > /j.sh\nset X 7\nsh /j.sh &\n", "job 7\n", 0, ""},
		{"& ends the line", "echo a & b\n", "", 1, "nsh: syntax error: '&' must end the line\n"},
	});

	// The built-ins ran in tasks of their own; the applications with their table entry.
	std::vector<std::string> names;

	// Tasks have built up over all the cases above. The foreground echo and cat commands are
	// absent because they start no task, and the line refused for its text after & adds none
	// either.
	for (const fake_os::Task &s : fake_os::tasks()) {
		names.push_back(s.name + "/" + std::to_string(s.priority) + "/" + std::to_string(s.stack_size));
	}

	EXPECT_EQ(names, (std::vector<std::string> {"app_args/100/2048", "echo/100/2048", "app_status/225/3000",
			  "set/100/2048", "sh/100/2048"}));
	// Built-in jobs leave no trace. The background app_status 3 is recorded with 0, so the trace
	// of a job does not carry the application's exit status.
	EXPECT_EQ(services.traces, (std::vector<std::string> {"app_args bg => 0", "app_status 3 => 0"}));
}

// Covers the condition language through shell_run_line, including the operand rules that differ
// from those of other commands. An empty variable must stay an operand here: if it vanished, [
// $EMPTY = 1 ] would leave only = and 1 and end as an error with status 2, not as false with 1.
TEST_F(ShellTest, TestConditions)
{
	write_file("/etc/rcS", "x");
	fs::create_directories(_dir + "/board/etc/init.d");
	// Gives the path a file type for stat, so -b and -f can be checked against block and character
	// devices without real ones.
	fake_os::files_add_device("/dev/mmcsd0", S_IFBLK);
	fake_os::files_add_device("/dev/ttyS0", S_IFCHR);

	const struct {
		const char *line;
		int status;
	} cases[] = {
		{"[ -f /etc/rcS ]", 0}, {"[ -f /etc ]", 1}, {"[ -f /dev/ttyS0 ]", 1},
		{"[ -d /etc/init.d ]", 0}, {"[ -d /etc/rcS ]", 1},
		{"[ -e /etc/rcS ]", 0}, {"[ -e /dev/ttyS0 ]", 0}, {"[ -e /nope ]", 1},
		{"[ -b /dev/mmcsd0 ]", 0}, {"[ -b /dev/ttyS0 ]", 1}, {"[ -b /etc/rcS ]", 1},
		{"[ a = a ]", 0}, {"[ a = b ]", 1}, {"[ a != b ]", 0}, {"[ a != a ]", 1},
		{"[ $EMPTY = 1 ]", 1}, {"[ $EMPTY != 1 ]", 0}, {"[ $EMPTY = \"\" ]", 0}, {"[ -f $EMPTY ]", 1},
		{"[ -f /etc/$EMPTY ]", 1}, {"[ -d ${EMPTY}/etc ]", 0},
		{"[ a = b -o c = c ]", 0}, {"[ a = b -o c = d ]", 1}, {"[ -f /nope -o -d /etc ]", 0},
		{"[ a = a -o -f /nope -o x != x ]", 0},
		{"[ x ]", 0}, {"[ \"\" ]", 1}, {"[ $EMPTY ]", 1}, {"[ ! = ! ]", 0},
		{"test a = a", 0}, {"test -b /etc/rcS", 1},
		// Not part of the language, or malformed: errors.
		{"[ ! -f /etc/rcS ]", 2}, {"[ a = a -a b = b ]", 2}, {"[ -a /etc/rcS ]", 2},
		{"[ a = a -o ! x ]", 2}, {"[ a = a", 2}, {"[ -f ]", 2}, {"[ a = ]", 2}, {"[ a b ]", 2},
		{"[ ]", 2}, {"[ a = a -o ]", 2},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		clear_output();
		EXPECT_EQ(emu::shell_run_line(c.line), c.status);
		// Error text must appear exactly when the status is 2; a condition that is merely false
		// stays silent.
		EXPECT_EQ(err().empty(), c.status != 2) << err();
		EXPECT_EQ(out(), "");
	}

	// Variables with blanks stay one operand in a test.
	clear_output();
	EXPECT_EQ(run("set V \"a b\"\nif [ $V = \"a b\" ]\nthen\necho same\nfi\n"), 0);
	EXPECT_EQ(out(), "same\n");
	clear_output();
	EXPECT_EQ(emu::shell_run_line("[ ! -f /x ]"), 2);
	// The message begins with the name the command was called by, here the bracket.
	EXPECT_EQ(err(), "nsh: [: '!' is not supported\n");
}

TEST_F(ShellTest, FileCommands)
{
	write_file("/etc/a.txt", "alpha\n");
	// Copying to the existing directory /fs/sd keeps the name a.txt, while the other copy takes
	// the new name b.txt. Listings are sorted and mark directories with a slash; for a file ls
	// prints the path as given, and without an argument it lists the root, where the running
	// script itself shows up.
	EXPECT_EQ(run("mkdir /fs /fs/sd\ncp /etc/a.txt /fs/sd\ncp /etc/a.txt /fs/b.txt\nls /fs\nls /fs/sd\n"
		      "cat /fs/sd/a.txt /fs/b.txt\nrm /fs/b.txt\nls /fs\nls /fs/sd/a.txt\nls\n"), 0);
	EXPECT_EQ(out(), "b.txt\nsd/\na.txt\nalpha\nalpha\nsd/\n/fs/sd/a.txt\netc/\nfs/\ntest.sh\n");
	EXPECT_FALSE(exists("/fs/b.txt"));
	EXPECT_EQ(err(), "");

	// A missing file does not stop cat: the next file is still printed, and only the status of 1
	// tells of the failure.
	const ScriptCase errors[] = {
		{"cat of a missing file goes on", "cat /none /etc/a.txt\n", "alpha\n", 1, "nsh: cat: /none: No such file or directory\n"},
		{"rm of a missing file", "rm /none\n", "", 1, "nsh: rm: /none: No such file or directory\n"},
		{"mkdir of an existing one", "mkdir /etc\n", "", 1, "nsh: mkdir: /etc: File exists\n"},
		{"cp from a missing file", "cp /none /etc/x\n", "", 1, "nsh: cp: /none: No such file or directory\n"},
		{"cp into a missing folder", "cp /etc/a.txt /no/x\n", "", 1, "nsh: cp: /no/x: No such file or directory\n"},
		{"ls of a missing path", "ls /none\n", "", 1, "nsh: ls: /none: No such file or directory\n"},
		{"usage", "cp /etc/a.txt\n", "", 1, "nsh: cp: usage: cp SOURCE DEST\n"},
		{"echo -n", "echo -n a b\n", "a b", 0, ""},
		// The fake's root is a host folder: ".." must not reach the host files beside it.
		{"a path above the root", "cat /../stdin\n", "", 1, "nsh: cat: /../stdin: No such file or directory\n"},
	};

	for (const ScriptCase &c : errors) {
		SCOPED_TRACE(c.name);
		clear_output();
		EXPECT_EQ(run(c.script), c.status);
		EXPECT_EQ(out(), c.out);
		EXPECT_EQ(err(), c.err);
	}

	// Checked once after the error cases, since a command that fails halfway, such as cp with its
	// source already open, must close what it opened.
	EXPECT_EQ(fake_os::files_open_count(), 3);
}

TEST_F(ShellTest, DmesgPrintsTheConsoleRing)
{
	// The node does not exist yet at this point, so this must come before the file is written
	// below.
	EXPECT_EQ(emu::shell_run_line("dmesg"), 1);
	EXPECT_EQ(err(), "nsh: dmesg: /dev/console_buf: No such file or directory\n");

	clear_output();
	// The ring holds 3000 + 9 + 500 = 3509 bytes, more than the 3072 that are printed. The cut
	// falls 63 bytes into the run of x, so the log line in the middle must come through whole.
	const std::string ring = std::string(3000, 'r') + "boot log\n" + std::string(500, 'x');
	write_file("/dev/console_buf", ring);
	// The content written above serves as the data, and this call makes the same path look like a
	// character device.
	fake_os::files_add_device("/dev/console_buf", S_IFCHR);
	EXPECT_EQ(run("dmesg >> /fs.txt &\ndmesg\n"), 0);
	EXPECT_EQ(out(), ring.substr(0, 3072));   // one ring's worth at most
	EXPECT_EQ(read_file("/fs.txt"), ring.substr(0, 3072));
}

// Checks the step from command line to service call: which arguments arrive, in which order and
// with which defaults. Without -F the FAT size is passed as 0, and a mount without a source is
// recorded as (none).
TEST_F(ShellTest, OsCommandsUseTheServices)
{
	const struct {
		const char *line;
		const char *call;
	} cases[] = {
		{"mount -t vfat /dev/mmcsd0 /fs/microsd", "mount vfat /dev/mmcsd0 /fs/microsd"},
		{"mount -t procfs /proc", "mount procfs (none) /proc"},
		{"mount -t binfs /bin", "mount binfs (none) /bin"},
		{"umount /fs/microsd", "umount /fs/microsd"},
		{"mkfatfs -F 32 /dev/mmcsd0", "mkfatfs 32 /dev/mmcsd0"},
		{"mkfatfs /dev/mmcsd0", "mkfatfs 0 /dev/mmcsd0"},
		{"usleep 20000", "sleep 20000"},
		{"sercon", "sercon"},
		{"serdis", "serdis"},
		{"reboot", "reboot"},
		{"reboot -b", "reboot bootloader"},
	};

	for (const auto &c : cases) {
		// Emptied for each line, so the comparison also proves that a command makes exactly one
		// call.
		services.calls.clear();
		EXPECT_EQ(emu::shell_run_line(c.line), 0) << c.line;
		EXPECT_EQ(services.calls, std::vector<std::string> {c.call});
	}

	EXPECT_EQ(err(), "");

	// Failures reported by the OS, and malformed command lines (no call made).
	const struct {
		const char *line;
		const char *error;
	} failures[] = {
		{"mount -t vfat /dev/mmcsd0 /fs/microsd", "nsh: mount: /fs/microsd: No such device\n"},
		{"mkfatfs -F 32 /dev/mmcsd0", "nsh: mkfatfs: /dev/mmcsd0: Input/output error\n"},
		{"sercon", "nsh: sercon: Device or resource busy\n"},
		{"mount /dev/mmcsd0 /fs/microsd", "nsh: mount: usage: mount -t TYPE [SOURCE] DIR\n"},
		{"mount -t vfat a b c", "nsh: mount: usage: mount -t TYPE [SOURCE] DIR\n"},
		{"mount -o ro -t vfat a b", "nsh: mount: -o: unsupported option\n"},
		{"mkfatfs -F 31 /dev/mmcsd0", "nsh: mkfatfs: usage: mkfatfs [-F 12|16|32] DEVICE\n"},
		{"umount", "nsh: umount: usage: umount DIR\n"},
		{"usleep x", "nsh: usleep: usage: usleep MICROSECONDS\n"},
		{"usleep -1", "nsh: usleep: usage: usleep MICROSECONDS\n"},
		{"usleep 99999999999", "nsh: usleep: usage: usleep MICROSECONDS\n"},
		{"reboot now", "nsh: reboot: usage: reboot [-b]\n"},
	};
	// Results are negative errno values, and the shell turns them into text: -ENODEV becomes "No
	// such device". They are set by command name, so the malformed mount lines would meet the same
	// failure if they got as far as the service.
	services.results = {{"mount", -ENODEV}, {"mkfatfs", -EIO}, {"sercon", -EBUSY}};
	services.calls.clear();

	for (const auto &f : failures) {
		clear_output();
		EXPECT_EQ(emu::shell_run_line(f.line), 1) << f.line;
		EXPECT_EQ(err(), f.error);
	}

	// Of the twelve lines only the first three reach a service. The others are refused while their
	// arguments are read, such as the 99999999999 microseconds, which do not fit in 32 bits.
	EXPECT_EQ(services.calls, (std::vector<std::string> {"mount vfat /dev/mmcsd0 /fs/microsd",
			  "mkfatfs 32 /dev/mmcsd0", "sercon"}));
}

TEST_F(ShellTest, PsAndFreeFormatTheServicesFigures)
{
	// The values follow the order of the printed columns, from the task number to the command
	// name, with the state as text between the priorities and the stack figures.
	emu::ShellTaskInfo init{3, 100, 100, "RUN", 2048, 1400, "init"};
	emu::ShellTaskInfo cmd{17, 140, 140, "w:sem", 3250, 2100, "commander"};
	services.tasks = {init, cmd};
	services.mem = {200000, 150000, 50000, 40000};

	EXPECT_EQ(emu::shell_run_line("ps"), 0);
	EXPECT_EQ(emu::shell_run_line("free"), 0);
	EXPECT_EQ(out(),
		  "  PID  PRI BASE STATE    STACK   USED COMMAND\n"
		  "    3  100  100 RUN       2048   1400 init\n"
		  "   17  140  140 w:sem     3250   2100 commander\n"
		  "           total       used       free    largest\n"
		  "Mem:      200000     150000      50000      40000\n");

	// With no services set, the commands that depend on them report that they are not available,
	// while applications still run. The script returns 0 because of its last command, app_status
	// 0.
	emu::shell_set_services(nullptr);
	clear_output();
	EXPECT_EQ(run("set +e\nps\nfree\nmount -t procfs /proc\nusleep 1\napp_status 0\n"), 0);
	EXPECT_EQ(err(), "nsh: ps: not available\nnsh: free: not available\nnsh: mount: not available\n"
		  "nsh: usleep: not available\n");
}

TEST_F(ShellTest, ApplicationsRunAsTasksAndAreTraced)
{
	EXPECT_EQ(run("set +e\napp_status 0\napp_status 1\nno_such_app a b\necho not traced\napp_args x \"y z\"\n"), 0);

	// Five commands give three tasks: the unknown name has nothing to start, and the foreground
	// echo runs inside the shell.
	ASSERT_EQ(fake_os::tasks().size(), 3u);
	const fake_os::Task first = fake_os::tasks()[0];
	EXPECT_EQ(first.name, "app_status");
	EXPECT_EQ(first.priority, 225);
	EXPECT_EQ(first.stack_size, 3000);
	EXPECT_EQ(first.argv, (std::vector<std::string> {"app_status", "0"}));
	// An unknown command is traced too, with status 127, but a built-in is not. The trace joins
	// the arguments with blanks, so the single argument "y z" cannot be told from two.
	EXPECT_EQ(services.traces, (std::vector<std::string> {"app_status 0 => 0", "app_status 1 => 1",
			  "no_such_app a b => 127", "app_args x y z => 0"}));

	clear_output();
	services.traces.clear();
	// Makes just the next task creation fail. The command then returns 1, names the cause, and is
	// traced with that status.
	fake_os::fail_task_create(1, ENOMEM);
	EXPECT_EQ(emu::shell_run_line("app_args"), 1);
	EXPECT_EQ(err(), "nsh: app_args: cannot start: Cannot allocate memory\n");
	EXPECT_EQ(services.traces, std::vector<std::string> {"app_args => 1"});

	clear_output();
	// A built-in in the background needs a task as well. When none can be created it must not run
	// in the shell instead, which the empty output confirms.
	fake_os::fail_task_create(1, EAGAIN);
	EXPECT_EQ(emu::shell_run_line("echo x &"), 1);
	EXPECT_EQ(err(), "nsh: echo: cannot start: Resource temporarily unavailable\n");
	EXPECT_EQ(out(), "");
}

// Each line read costs one prompt, and so does the attempt that finds the end of the input; the
// six lines of the if example therefore show seven prompts. Some input strings are split in two,
// as in "\x1b" "7f", because a hex escape would otherwise take the digits after it as its own.
TEST_F(ShellTest, InteractiveSessions)
{
	// With echo on, the output mixes typed text and results: ecx, an erase and ho a appear first,
	// then the a that the command prints. app_read gets "the line" as its own input only because
	// the shell reads no further than the end of the command line. The nested shell has variables
	// of its own, so X is empty again after its exit.
	const struct {
		const char *name;
		const char *input;
		bool echo;
		const char *out;
		int status;
	} cases[] = {
		{"exit ends it", "echo hi\nset A 5\necho $A\nexit\necho never\n", false, "nsh> hi\nnsh> nsh> 5\nnsh> ", 0},
		{"end of input ends it", "echo a\n", false, "nsh> a\nnsh> ", 0},
		{"last line without new line", "echo a", false, "nsh> a\nnsh> ", 0},
		{"failures do not end it", "nosuch\napp_status 3\necho b\n", false, "nsh> nsh> nsh> b\nnsh> ", 0},
		{"if over several lines", "if app_status 1\nthen\necho y\nelse\necho n\nfi\n", false,
		 "nsh> nsh> nsh> nsh> nsh> n\nnsh> nsh> ", 0},
		{"exit status", "exit 2\n", false, "nsh> ", 2},
		{"a command reads the following input", "app_read\nthe line\necho after\n", false,
		 "nsh> read: the line\nnsh> after\nnsh> ", 0},
		{"echo and editing", "ecx\x7fho a\r\n\x1b[Aexit 2\r\n", true, "nsh> ecx\b \bho a\na\nnsh> exit 2\n", 2},
		{"control sequences are consumed whole",
		 "ec\x1b]0;title\x07ho \x1b]8;;x\x1b\\a\x1bP1$r\x1b\\b\x1b(Bc\x1b[1;5Dd\x1bOPe\x1b" "7f\n", true,
		 "nsh> echo abcdef\nabcdef\nnsh> ", 0},
		{"a line end ends an unterminated string sequence", "echo a\x1b]0;never ended\necho b\n", false,
		 "nsh> a\nnsh> b\nnsh> ", 0},
		{"a cancelled sequence", "echo a\x1b[1\x18" "b\n", false, "nsh> ab\nnsh> ", 0},
		{"CR alone ends a line", "echo a\recho b\r", true, "nsh> echo a\na\nnsh> echo b\nb\nnsh> ", 0},
		{"ctrl-D ends a terminal session", "echo a\n\x04" "echo b\n", true, "nsh> echo a\na\nnsh> ", 0},
		{"nested nsh", "nsh\nset X 1\nexit\necho [$X]\n", false, "nsh> nsh> nsh> nsh> []\nnsh> ", 0},
		{"scripts run again after a runaway chain", "sh /twice_sh.sh\n. /two.sh\n", false, "nsh> nsh> a\nb\nnsh> ", 0},
	};
	// The first script runs into the nesting limit, the second is an ordinary one. Running them in
	// one session shows that the limit ends only the command in hand and leaves the shell able to
	// source scripts again.
	write_file("/twice_sh.sh", "set +e\nsh /twice_sh.sh\nsh /twice_sh.sh\n");
	write_file("/two.sh", "echo a\necho b\n");

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(session(c.input, c.echo), c.status);
		EXPECT_EQ(out(), c.out);
	}
}

// On the console a syntax error discards all open blocks, unlike in a script with set +e, where
// they stay open. After the stray fi in the nested case both levels are gone, so echo y runs at
// once, and the fi that was meant for the outer if becomes an error itself.
TEST_F(ShellTest, ConsoleSyntaxErrorDropsThePendingBlock)
{
	const struct {
		const char *name;
		const char *input;
		const char *out;
		const char *err;
	} cases[] = {
		{"if without then", "if app_status 0\necho x\necho y\n", "nsh> nsh> nsh> y\nnsh> ",
		 "nsh: syntax error: 'then' expected\n"},
		{"nested, then a stray fi", "if app_status 0\nthen\nif app_status 1\nfi\necho y\nfi\necho z\n",
		 "nsh> nsh> nsh> nsh> nsh> y\nnsh> nsh> z\nnsh> ",
		 "nsh: syntax error: 'fi' without 'then'\nnsh: syntax error: 'fi' without 'then'\n"},
		{"if without a command", "if\necho y\n", "nsh> nsh> y\nnsh> ", "nsh: syntax error: 'if' without a command\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(session(c.input), 0);
		EXPECT_EQ(out(), c.out);
		EXPECT_EQ(err(), c.err);
	}
}

TEST_F(ShellTest, IfNestingIsBounded)
{
	// Wraps the inner text in the given number of true conditions, each closed by its own fi, so
	// the script is well formed and depth is all that can fail.
	auto nested = [](int levels, const char *inner) {
		std::string s;

		for (int i = 0; i < levels; i++) {
			s += "if app_status 0\nthen\n";
		}

		s += inner;

		for (int i = 0; i < levels; i++) {
			s += "fi\n";
		}

		return s;
	};

	// As deep as allowed, a script runs through.
	EXPECT_EQ(run(nested(64, "echo deep\n") + "echo end\n"), 0);
	EXPECT_EQ(out(), "deep\nend\n");
	EXPECT_EQ(err(), "");

	// One level more (also in a branch that does not run) stops the script
	// at that line.
	for (const char *outer : {"if app_status 0\n", "if app_status 1\n"}) {
		SCOPED_TRACE(outer);
		clear_output();
		// The outer if, 63 around it and the innermost one add up to 65, one more than the 64 that
		// pass above. With app_status 1 outside, none of the inner conditions runs, yet their
		// levels still count. The script stops at the offending line, so there is no second
		// message about a missing fi.
		EXPECT_EQ(run(std::string(outer) + "then\n" + nested(63, "if app_status 0\nthen\necho deep\nfi\n") + "fi\necho end\n"), 1);
		EXPECT_EQ(out(), "");
		EXPECT_EQ(err(), "nsh: syntax error: 'if' nested too deeply\n");
	}

	// On the console the next line after the error starts afresh.
	EXPECT_EQ(session(nested(65, "") + "echo after\n"), 0);
	// The checks are loose on purpose of the input: after the block is dropped, the fi lines still
	// to come are errors of their own. So only the first message and the output of the last
	// command are looked for.
	EXPECT_NE(out().find("after\n"), std::string::npos) << out();
	EXPECT_EQ(err().find("nsh: syntax error: 'if' nested too deeply\n"), 0u) << err();
}

TEST_F(ShellTest, OverlongLinesAreRefused)
{
	// 600 characters exceed the MAX_LINE of 512. The part that was kept must not be run: a command
	// made of 512 letters would show up as "command not found", but the only message is the one
	// about the length.
	set_input(std::string(600, 'a') + "\necho ok\n");
	EXPECT_EQ(emu::shell_interactive(false), 0);
	EXPECT_EQ(out(), "nsh> nsh> ok\nnsh> ");
	EXPECT_EQ(err(), "nsh: line too long\n");

	clear_output();
	// A script treats an overlong line as a failed command, so set +e is needed to reach the next
	// line.
	EXPECT_EQ(run("set +e\necho " + std::string(600, 'b') + "\necho ok\n"), 0);
	EXPECT_EQ(out(), "ok\n");
	EXPECT_EQ(err(), "nsh: line too long\n");
}

// Follows one terminal session on a device twice, once started by a script and once as a task of
// its own. The device is a pair of host files, so the typed text can be prepared beforehand and
// the screen output read afterwards.
TEST_F(ShellTest, NshtermServesAShellOnTheDevice)
{
	std::ofstream(host("acm_in")) << "echo term $X\nexit\necho never\n";
	fake_os::files_add_device("/dev/ttyACM0", S_IFCHR, host("acm_in"), host("acm_out"));

	EXPECT_EQ(run("set X 1\nnshterm /dev/ttyACM0\necho after\n"), 0);
	// The typed commands appear in the output, so nshterm turns echo on by itself. The value 1
	// shows that the session received the variables of the script that started it.
	EXPECT_EQ(read_host(host("acm_out")), "nsh> echo term $X\nterm 1\nnsh> exit\n");
	// Nothing from the terminal session may turn up on the console of the script.
	EXPECT_EQ(out(), "after\n");
	ASSERT_EQ(fake_os::tasks().size(), 1u);
	EXPECT_EQ(fake_os::tasks()[0].name, "nshterm");
	EXPECT_EQ(fake_os::files_open_count(), 3);

	// As the entry of a task started from firmware code (USB auto-start).
	fs::resize_file(host("acm_out"), 0);
	// Task arguments are passed as char pointers, to which string literals do not convert in C++,
	// hence the writable arrays. The list must end with a null pointer.
	char name[] = "nshterm";
	char dev[] = "/dev/ttyACM0";
	char *argv[] = {name, dev, nullptr};
	const int pid = emu::task_spawn("nshterm", 100, 2048, emu::shell_nshterm_main, argv);
	EXPECT_EQ(emu::task_join(pid), 0);
	// Started without a calling script, the session has no X. The unquoted empty variable gives no
	// argument at all, so echo prints term without a trailing blank.
	EXPECT_EQ(read_host(host("acm_out")), "nsh> echo term $X\nterm\nnsh> exit\n");

	clear_output();
	// With set +e both lines run, and the status of 1 comes from the second one, which lacks its
	// device.
	EXPECT_EQ(run("set +e\nnshterm /dev/none\nnshterm\n"), 1);
	EXPECT_EQ(err(), "nsh: nshterm: /dev/none: No such file or directory\nnsh: nshterm: usage: nshterm DEVICE\n");
}

// The SD-card step of a start-up script, in the script language's own terms.
TEST_F(ShellTest, StartupScriptCardStep)
{
	// STARTUP_TUNE records the path taken: 1 when nothing is formatted, 15 once formatting begins,
	// and 14 when the fresh card mounts. The -o condition leads into formatting for two reasons,
	// either because no card became available or because the mark file asked for it.
	const std::string script =
		"set +e\n"
		"set SDCARD_AVAILABLE no\n"
		"set SDCARD_FORMAT no\n"
		"set STARTUP_TUNE 1\n"
		"if [ -b \"/dev/mmcsd0\" ]\n"
		"then\n"
		"\tif mount -t vfat /dev/mmcsd0 /fs/microsd\n"
		"\tthen\n"
		"\t\tif [ -f \"/fs/microsd/.format\" ]\n"
		"\t\tthen\n"
		"\t\t\techo \"INFO [init] format /dev/mmcsd0 requested (/fs/microsd/.format)\"\n"
		"\t\t\tset SDCARD_FORMAT yes\n"
		"\t\t\trm /fs/microsd/.format\n"
		"\t\t\tumount /fs/microsd\n"
		"\t\telse\n"
		"\t\t\tset SDCARD_AVAILABLE yes\n"
		"\t\tfi\n"
		"\tfi\n"
		"\tif [ $SDCARD_AVAILABLE = no -o $SDCARD_FORMAT = yes ]\n"
		"\tthen\n"
		"\t\techo \"INFO [init] formatting /dev/mmcsd0\"\n"
		"\t\tset STARTUP_TUNE 15\n"
		"\t\tif mkfatfs -F 32 /dev/mmcsd0\n"
		"\t\tthen\n"
		"\t\t\techo \"INFO [init] card formatted\"\n"
		"\t\t\tif mount -t vfat /dev/mmcsd0 /fs/microsd\n"
		"\t\t\tthen\n"
		"\t\t\t\tset SDCARD_AVAILABLE yes\n"
		"\t\t\t\tset STARTUP_TUNE 14\n"
		"\t\t\telse\n"
		"\t\t\t\techo \"ERROR [init] card mount failed\"\n"
		"\t\t\tfi\n"
		"\t\telse\n"
		"\t\t\techo \"ERROR [init] format failed\"\n"
		"\t\tfi\n"
		"\tfi\n"
		"fi\n"
		"echo card $SDCARD_AVAILABLE tune $STARTUP_TUNE\n"
		"hardfault_log check\n"
		"unset SDCARD_AVAILABLE\n";

	// The expected calls give the exact order. For the requested format that is mount, umount,
	// mkfatfs and mount again; for the card that cannot be mounted the umount is missing, because
	// the first mount failed and the inner branch was skipped.
	const struct {
		const char *name;
		bool card;
		bool marker;
		int mount_result;
		const char *out;
		std::vector<std::string> calls;
	} cases[] = {
		{"no card", false, false, 0, "card no tune 1\n", {}},
		{"card mounts", true, false, 0, "card yes tune 1\n", {"mount vfat /dev/mmcsd0 /fs/microsd"}},
		{"format requested", true, true, 0,
		 "INFO [init] format /dev/mmcsd0 requested (/fs/microsd/.format)\nINFO [init] formatting /dev/mmcsd0\n"
		 "INFO [init] card formatted\ncard yes tune 14\n",
		 {"mount vfat /dev/mmcsd0 /fs/microsd", "umount /fs/microsd", "mkfatfs 32 /dev/mmcsd0",
		  "mount vfat /dev/mmcsd0 /fs/microsd"}},
		{"unmountable card", true, false, -EINVAL,
		 "INFO [init] formatting /dev/mmcsd0\nINFO [init] card formatted\nERROR [init] card mount failed\n"
		 "card no tune 15\n",
		 {"mount vfat /dev/mmcsd0 /fs/microsd", "mkfatfs 32 /dev/mmcsd0", "mount vfat /dev/mmcsd0 /fs/microsd"}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case begins with restarted fake files, empty output, no recorded calls and no /fs
		// tree, so nothing from the case before can satisfy a check.
		fake_os::files_stop();
		fake_os::files_start(_dir + "/board", host("stdin"), host("stdout"), host("stderr"));
		clear_output();
		services.calls.clear();
		// One result serves every mount in the script, so with -EINVAL the mount after formatting
		// fails as well. That is why this case ends with "card no tune 15".
		services.results = {{"mount", c.mount_result}};
		fs::remove_all(_dir + "/board/fs");

		if (c.card) {
			fake_os::files_add_device("/dev/mmcsd0", S_IFBLK);
		}

		if (c.marker) {
			// The mark is placed straight into the board directory, where the script finds it
			// after its mount call succeeds.
			write_file("/fs/microsd/.format", "");
		}

		// The status is 0 although hardfault_log is unknown, because set +e lets the script reach
		// the unset at its end.
		EXPECT_EQ(run(script), 0);
		EXPECT_EQ(out(), c.out);
		EXPECT_EQ(services.calls, c.calls);
		// Holds in every case: the script removes the mark before it unmounts and formats, and the
		// other cases never had one.
		EXPECT_FALSE(exists("/fs/microsd/.format"));
		// The absent command failed, the script went on.
		EXPECT_EQ(err(), c.card && c.mount_result != 0 ? "nsh: mount: /fs/microsd: Invalid argument\n"
			  "nsh: mount: /fs/microsd: Invalid argument\nnsh: hardfault_log: command not found\n" :
			  "nsh: hardfault_log: command not found\n");
	}
}

// A single line must be complete in itself. A blank one succeeds without doing anything, while an
// if left open fails with 1, and its message names no file, unlike the one for a script.
TEST_F(ShellTest, RunLine)
{
	EXPECT_EQ(emu::shell_run_line("echo one"), 0);
	EXPECT_EQ(emu::shell_run_line("   "), 0);
	EXPECT_EQ(emu::shell_run_line("if app_status 0"), 1);
	EXPECT_EQ(out(), "one\n");
	EXPECT_EQ(err(), "nsh: 'if' without 'fi'\n");
}

} // namespace
