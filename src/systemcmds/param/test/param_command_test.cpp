// The param command as the shell runs it, typed on the console of a board
// in this process: its output and exit status for every verb.

#include <param_board.h>

#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace
{

::testing::Environment *const g_board = ::testing::AddGlobalTestEnvironment(new param_board::Environment());

// What one console line produced: the exit status, taken from the board's trace, and the console
// text without the prompt that follows it, so tests can compare the text exactly.
struct Outcome {
	int status;
	std::string out;
};

// Tests act on the parameters in two ways: through shell(), as a user would, and directly with
// calls such as get_int() and set_float(). The direct calls check a command's effect independently
// of what it printed, and prepare states without running a command.
class ParamCommandTest : public param_board::Test
{
protected:
	// Types the command line on the console; its output and exit status.
	static Outcome shell(const std::string &line)
	{
		// The order matters: type the line, let the clock settle, then collect the output. Reading
		// earlier could return an incomplete answer, and last_status() below also relies on the
		// command having finished.
		emu::console_write(line + "\n");
		emu::clock_settle();
		std::string out = emu::console_read();
		const std::string prompt = "nsh> ";

		// The prompt is cut off only at the very end of the output. The size check comes first
		// because the unsigned subtraction would wrap on text shorter than the prompt.
		if (out.size() >= prompt.size() && out.compare(out.size() - prompt.size(), prompt.size(), prompt) == 0) {
			out.resize(out.size() - prompt.size());
		}

		return Outcome{last_status(), out};
	}

	// The exit status of the last application call, from the board's trace.
	static int last_status()
	{
		// The trace is opened anew on each call, so lines added since the previous call are seen.
		// After the loop last holds the final line, or stays empty when there is none.
		std::ifstream trace(param_board::instance_dir() + "/trace.log");
		std::string line, last;

		while (std::getline(trace, line)) {
			last = line;
		}

		// Takes the number behind the last arrow, skipping its four characters: a line ending in "
		// -> 1" gives 1. Without an arrow the result is -1000, which no test here expects as a
		// status.
		const size_t arrow = last.rfind(" -> ");
		return arrow == std::string::npos ? -1000 : std::stoi(last.substr(arrow + 4));
	}

	// Counts lines equal to the whole of line, not lines containing it. getline removes the
	// newline, so line must be given without one; an empty line counts blank lines.
	static unsigned count_lines(const std::string &text, const std::string &line)
	{
		unsigned n = 0;
		std::istringstream in(text);
		std::string l;

		while (std::getline(in, l)) {
			n += l == line;
		}

		return n;
	}
};

TEST_F(ParamCommandTest, SetPrintsAChangeOnceAndNothingWhenTheValueIsTheSame)
{
	// The steps build on each other: the curr value of a step is the value left by the one before.
	// The leading mark describes the state before the change, so the first change of a parameter
	// shows a blank and later ones show '*' for unsaved.
	struct {
		const char *line;
		const char *out;
	} steps[] = {
		{"param set MPC_XY_VEL_MAX 10", "  MPC_XY_VEL_MAX: curr: 12.0000 -> new: 10.0000\n"},
		{"param set MPC_XY_VEL_MAX 10", ""},
		{"param set MPC_XY_VEL_MAX 11.5", "* MPC_XY_VEL_MAX: curr: 10.0000 -> new: 11.5000\n"},
		{"param set COM_DL_LOSS_T 12", "  COM_DL_LOSS_T: curr: 10 -> new: 12\n"},
		{"param set COM_DL_LOSS_T -3", "* COM_DL_LOSS_T: curr: 12 -> new: -3\n"},
		{"param set COM_DL_LOSS_T +7", "* COM_DL_LOSS_T: curr: -3 -> new: 7\n"},
	};

	for (const auto &s : steps) {
		EXPECT_EQ(shell(s.line).out, s.out) << s.line;
		// No command runs between the two checks, so this still reads the status of the line just
		// typed.
		EXPECT_EQ(last_status(), 0) << s.line;
	}

	EXPECT_EQ(get_float("MPC_XY_VEL_MAX"), 11.5f);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 7);
	EXPECT_TRUE(param_used(find("COM_DL_LOSS_T")));
}

TEST_F(ParamCommandTest, ArgumentAndNameErrors)
{
	// An unknown name gives different statuses by verb: set reports it but returns 0 unless "fail"
	// is added, set-default returns -1, or 1 without a message under -s. The texts are compared
	// exactly, including whether "not found" ends in a period.
	struct {
		const char *line;
		int status;
		const char *out;
	} cases[] = {
		{"param set NO_SUCH_PARAM 1", 0, "ERROR [param] Parameter NO_SUCH_PARAM not found.\n"},
		{"param set NO_SUCH_PARAM 1 fail", 1, "ERROR [param] Parameter NO_SUCH_PARAM not found.\n"},
		{"param set COM_DL_LOSS_T", 1, "ERROR [param] not enough arguments.\nTry 'param set COM_DL_LOSS_T 3 [fail]'\n"},
		{"param set", 1, "ERROR [param] not enough arguments.\nTry 'param set PARAM_NAME 3 [fail]'\n"},
		{"param set-default NO_SUCH_PARAM 1", -1, "ERROR [param] Parameter NO_SUCH_PARAM not found.\n"},
		{"param set-default -s NO_SUCH_PARAM 1", 1, ""},
		{"param set-default COM_DL_LOSS_T", 1, "ERROR [param] not enough arguments.\nTry 'param set-default COM_DL_LOSS_T 3'\n"},
		{"param set-default -s", 1, "ERROR [param] not enough arguments.\nTry 'param set-default PARAM_NAME 3'\n"},
		{"param compare COM_DL_LOSS_T", 1, "ERROR [param] not enough arguments.\nTry 'param compare COM_DL_LOSS_T 3'\n"},
		{"param greater", 1, "ERROR [param] not enough arguments.\nTry 'param greater PARAM_NAME 3'\n"},
		{"param compare -s COM_DL_LOSS_T", 1, "ERROR [param] not enough arguments.\nTry 'param compare COM_DL_LOSS_T 3'\n"},
		{"param compare NO_SUCH_PARAM 1", 1, "ERROR [param] Parameter NO_SUCH_PARAM not found\n"},
		{"param reset", 1, "ERROR [param] not enough arguments (use 'param reset_all' to reset all).\n"},
		{"param touch", 1, "ERROR [param] not enough arguments.\n"},
		{"param touch COM_DL_LOSS_T NO_SUCH_PARAM", 0, "ERROR [param] param NO_SUCH_PARAM not found\n"},
		{"param find", 1, "ERROR [param] not enough arguments.\nTry 'param find PARAM_NAME'\n"},
		{"param find NO_SUCH_PARAM", 1, "ERROR [param] Parameter NO_SUCH_PARAM not found\n"},
		{"param index", 1, "ERROR [param] no index provided\n"},
		{"param index 979", 1, "ERROR [param] param not found for index 979\n"},
		{"param index abc", 1, "ERROR [param] invalid index 'abc'\n"},
		{"param index_used -1", 1, "ERROR [param] invalid index '-1'\n"},
		{"param show -q NO_SUCH_PARAM", 1, ""},
		{"param show -q", 1, "Usage: param See:doc/modules/param.md\n"},
		{"param", 1, "Usage: param See:doc/modules/param.md\n"},
		{"param no_such_verb", 1, "Usage: param See:doc/modules/param.md\n"},
	};

	for (const auto &c : cases) {
		const Outcome r = shell(c.line);
		EXPECT_EQ(r.out, c.out) << c.line;
		EXPECT_EQ(r.status, c.status) << c.line;
	}
}

TEST_F(ParamCommandTest, TextThatIsNotANumberIsRefused)
{
	// -2147483649 is one below the smallest 32-bit integer. The quoted entries reach the command
	// as an empty argument or with a space inside it, and both must be refused.
	const char *const integers[] = {"abc", "12x", "\"\"", "1.5", "\" 12\"", "\"12 \"", "99999999999", "-2147483649", "0x10"};
	// 1e39 lies above the largest float, about 3.4e38, and 1e-50 is so small that it would turn
	// into zero; both are refused rather than stored as something else.
	const char *const floats[] = {"abc", "0.5.1", "\"\"", "nan", "inf", "-inf", "1e39", "1e-50", "-1e-50", "\"1 \""};

	for (const char *verb : {"set", "set-default", "compare", "greater"}) {
		for (const char *v : integers) {
			const std::string line = std::string("param ") + verb + " COM_DL_LOSS_T " + v;
			const Outcome r = shell(line);
			EXPECT_EQ(r.status, 1) << line;
			// rfind with position 0 can match only at the start, so this is a prefix test. The
			// same form is used in the tests below.
			EXPECT_EQ(r.out.rfind("ERROR [param] invalid value '", 0), 0u) << line << ": " << r.out;
			// Checked after every refusal, so a verb that stored a partly read number, such as 12
			// from "12x", would show up at once.
			EXPECT_EQ(get_int("COM_DL_LOSS_T"), 10) << line;
		}

		for (const char *v : floats) {
			const std::string line = std::string("param ") + verb + " MPC_XY_P " + v;
			const Outcome r = shell(line);
			EXPECT_EQ(r.status, 1) << line;
			EXPECT_EQ(r.out.rfind("ERROR [param] invalid value '", 0), 0u) << line << ": " << r.out;
			EXPECT_EQ(get_float("MPC_XY_P"), 0.95f) << line;
		}
	}

	EXPECT_EQ(shell("param set COM_DL_LOSS_T abc").out, "ERROR [param] invalid value 'abc' for COM_DL_LOSS_T\n");
	// Zero itself, the smallest floats and the largest are values.
	for (const char *v : {"0", "-0", "1e-38", "3.4e38"}) {
		// 1e-38 is below the smallest normal float, about 1.18e-38, so this also covers subnormal
		// values.
		EXPECT_EQ(shell(std::string("param set MPC_XY_P ") + v).status, 0) << v;
	}

	// A bad value fails a comparison even where another one matches, also when silent.
	EXPECT_EQ(shell("param compare -s COM_DL_LOSS_T 10 abc").status, 1);
	// One equal value among several is enough: 10 matches and 11 does not, yet the status is 0.
	EXPECT_EQ(shell("param compare -s COM_DL_LOSS_T 10 11").status, 0);
	EXPECT_FALSE(param_value_unsaved(find("COM_DL_LOSS_T")));
}

TEST_F(ParamCommandTest, CompareAndGreater)
{
	ASSERT_EQ(set_int("SYS_AUTOSTART", 1000000), 0);

	// Status 0 means the condition holds for at least one of the values: 1000000 is not greater
	// than 2000000 but is greater than 999999, so that line succeeds. Floats are compared exactly,
	// as 0.9500001 and 0.95 are different floats.
	struct {
		const char *line;
		int status;
	} cases[] = {
		{"param compare -s SYS_HITL 0 1", 0},
		{"param compare -s SYS_HITL 1 2", 1},
		{"param compare -s NO_SUCH_PARAM 0", 1},
		{"param compare SYS_AUTOSTART 1000000", 0},
		{"param greater SYS_AUTOSTART 1000000", 1},
		{"param greater SYS_AUTOSTART 999999", 0},
		{"param greater SYS_AUTOSTART 2000000 999999", 0},
		{"param compare MPC_XY_P 0.95", 0},
		{"param compare MPC_XY_P 0.9500001", 1},
		{"param greater MPC_XY_P 0.9", 0},
		{"param greater MPC_XY_P 0.95 1", 1},
	};

	for (const auto &c : cases) {
		const Outcome r = shell(c.line);
		EXPECT_EQ(r.status, c.status) << c.line;
		// The answer is carried by the status alone; nothing is printed for a true or a false
		// comparison, even without -s.
		EXPECT_EQ(r.out, "") << c.line;
	}
}

TEST_F(ParamCommandTest, SetDefaultChangesTheDefaultOnly)
{
	EXPECT_EQ(shell("param set-default COM_DL_LOSS_T 20").status, 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 20);
	// The value read changed from 10 to 20, but it comes from the new default, so there is nothing
	// to save.
	EXPECT_FALSE(param_value_unsaved(find("COM_DL_LOSS_T")));
	EXPECT_EQ(shell("param set-default -s MPC_XY_P 0.5").status, 0);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.5f);

	// Starts at 0 so that a call which writes nothing cannot pass for the expected 10. The system
	// default stays below the default that set-default changes.
	int32_t system_default = 0;
	param_get_system_default_value(find("COM_DL_LOSS_T"), &system_default);
	EXPECT_EQ(system_default, 10);
}

TEST_F(ParamCommandTest, ShowListsUsedParametersThroughTheFilter)
{
	// show lists used parameters unless told otherwise, so the names are touched first; setting a
	// value directly does not mark it used.
	ASSERT_EQ(shell("param touch MPC_XY_P MPC_Z_P MPC_XY_VEL_MAX COM_DL_LOSS_T").status, 0);
	ASSERT_EQ(set_float("MPC_Z_P", 1.5f), 0);

	// The filter ignores case: a lower-case pattern finds the upper-case names.
	const Outcome r = shell("param show mpc_*");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("Symbols: x = used, + = saved, * = unsaved\n", 0), 0u);
	// The first column is the used mark and the second the saved state, which is blank for the
	// unchanged MPC_XY_P.
	EXPECT_NE(r.out.find("x * MPC_Z_P ["), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("x   MPC_XY_P ["), std::string::npos);
	EXPECT_NE(r.out.find("] : 0.9500\n"), std::string::npos);
	EXPECT_EQ(r.out.find("COM_DL_LOSS_T"), std::string::npos);
	// The summary counts all used parameters, not just those that pass the filter.
	EXPECT_NE(r.out.find("\n " + std::to_string(param_count_used()) + "/979 parameters used.\n"), std::string::npos);

	// The exact name, and a listing line's indices.
	const param_t p = find("COM_DL_LOSS_T");
	const std::string line = "x   COM_DL_LOSS_T [" + std::to_string(param_get_used_index(p)) + "," +
				 std::to_string(param_get_index(p)) + "] : 10\n";
	EXPECT_NE(shell("param show com_dl_loss_t").out.find(line), std::string::npos);

	// A '*' before the end: a warning for every used name reaching it.
	unsigned used_mpc = 0;

	// The text before the '*' is "mpc", so each used name starting with MPC gets as far as the '*'
	// and causes one warning.
	for (unsigned i = 0; i < param_count(); i++) {
		used_mpc += param_used(i) && strncmp(param_name(i), "MPC", 3) == 0;
	}

	const Outcome warned = shell("param show mpc*_p");
	EXPECT_EQ(count_lines(warned.out, "WARN  [param] * symbol only allowed at end of search string"), used_mpc);
	// Such a pattern selects nothing: MPC_XY_P would fit it as a wildcard, but is not listed.
	EXPECT_EQ(warned.out.find("MPC_XY_P"), std::string::npos);
}

TEST_F(ParamCommandTest, ShowChangedAllAndQuiet)
{
	ASSERT_EQ(set_float("MPC_XY_P", 0.5f), 0);
	// Saving between the two changes gives one parameter of each kind: MPC_XY_P is saved ('+'),
	// COM_DL_LOSS_T is not ('*').
	ASSERT_EQ(param_save_default(), 0);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 11), 0);

	const Outcome changed = shell("param show -c");
	EXPECT_NE(changed.out.find("+ MPC_XY_P ["), std::string::npos) << changed.out;
	EXPECT_NE(changed.out.find("* COM_DL_LOSS_T ["), std::string::npos);
	EXPECT_EQ(count_lines(changed.out, ""), 1u);
	EXPECT_EQ(shell("param show -c com_*").out.find("MPC_XY_P"), std::string::npos);

	const Outcome all = shell("param show -a");
	// One line for each of the 979 parameters and three more lines make 982 newlines.
	EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 979 + 3);
	EXPECT_NE(all.out.find("\n 979 parameters total, " + std::to_string(param_count_used()) + " used.\n"),
		  std::string::npos);

	// Noted beforehand because -q must leave the used mark as it was. It prints the bare value
	// without a newline, which suits scripts reading it.
	const bool used_before = param_used(find("MPC_TKO_SPEED"));
	EXPECT_EQ(shell("param show -q MPC_TKO_SPEED").out, "1.5000");
	EXPECT_EQ(param_used(find("MPC_TKO_SPEED")), used_before);
	EXPECT_EQ(shell("param show -q COM_DL_LOSS_T").out, "11");
}

TEST_F(ParamCommandTest, ShowForAirframeListsChangedUsedParameters)
{
	// These go through the command because it also marks a parameter as used. The exact comparison
	// below shows that CAL_MAG_SIDES and SYS_AUTOSTART are left out of the list although changed
	// and used; the latter appears only as the airframe ID.
	ASSERT_EQ(shell("param set COM_DL_LOSS_T 12").status, 0);
	ASSERT_EQ(shell("param set MPC_XY_P 0.5").status, 0);
	ASSERT_EQ(shell("param set CAL_MAG_SIDES 34").status, 0);
	ASSERT_EQ(shell("param set SYS_AUTOSTART 4001").status, 0);
	ASSERT_EQ(set_int("COM_ARM_AUTH_ID", 3), 0);  // changed, not used

	const Outcome r = shell("param show-for-airframe");
	EXPECT_EQ(r.out, "param set-default COM_DL_LOSS_T 12\n"
		  "param set-default MPC_XY_P 0.5000\n"
		  "# Make sure to add all params from the current airframe (ID=4001) as well\n");
	EXPECT_EQ(r.status, 0);
}

TEST_F(ParamCommandTest, FindIndexTouchAndStatus)
{
	const param_t p = find("COM_DL_LOSS_T");
	const bool used_before = param_used(p);
	EXPECT_EQ(shell("param find COM_DL_LOSS_T").out,
		  "Found param COM_DL_LOSS_T at index " + std::to_string(param_get_index(p)) + "\n");
	EXPECT_EQ(param_used(p), used_before);

	EXPECT_EQ(shell("param touch COM_DL_LOSS_T").status, 0);
	EXPECT_TRUE(param_used(p));
	// Built after the touch, since the line starts with the used mark and contains the index among
	// used parameters. Both index verbs print it behind the number they were given.
	const std::string listed = "x   COM_DL_LOSS_T [" + std::to_string(param_get_used_index(p)) + "," +
				   std::to_string(param_get_index(p)) + "] : 10\n";
	EXPECT_EQ(shell("param index " + std::to_string(param_get_index(p))).out,
		  "index " + std::to_string(param_get_index(p)) + ": " + listed);
	EXPECT_EQ(shell("param index_used " + std::to_string(param_get_used_index(p))).out,
		  "index " + std::to_string(param_get_used_index(p)) + ": " + listed);

	const Outcome status = shell("param status");
	EXPECT_EQ(status.status, 0);
	EXPECT_EQ(status.out.rfind("INFO  [parameters] summary: ", 0), 0u) << status.out;
	EXPECT_NE(status.out.find("INFO  [parameters] auto save: off\n"), std::string::npos);
}

TEST_F(ParamCommandTest, ResetAndResetAllWithExclusions)
{
	ASSERT_EQ(set_int("SYS_AUTOSTART", 4001), 0);
	ASSERT_EQ(set_int("RC1_MIN", 1001), 0);
	ASSERT_EQ(set_int("COM_DL_LOSS_T", 12), 0);
	ASSERT_EQ(set_float("MPC_XY_P", 0.5f), 0);
	ASSERT_EQ(set_float("MPC_Z_P", 1.5f), 0);

	// The pattern covers MPC_Z_P, which returns from 1.5 to 1, but not MPC_XY_P, which keeps 0.5.
	EXPECT_EQ(shell("param reset MPC_Z*").status, 0);
	EXPECT_EQ(get_float("MPC_Z_P"), 1.f);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.5f);

	// Arguments of reset_all name what to keep, as an exact name or a prefix with '*'. Without
	// arguments, further down, SYS_AUTOSTART is reset too.
	EXPECT_EQ(shell("param reset_all SYS_AUTOSTART RC*").status, 0);
	EXPECT_EQ(get_int("SYS_AUTOSTART"), 4001);
	EXPECT_EQ(get_int("RC1_MIN"), 1001);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 10);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.95f);

	EXPECT_EQ(shell("param reset_all").status, 0);
	EXPECT_EQ(get_int("SYS_AUTOSTART"), 0);
}

TEST_F(ParamCommandTest, SaveLoadAndImport)
{
	// Order matters: the first import fails because nothing has been saved yet, and select can
	// refuse b.bson only once it is the backup file. That refusal prints an error but still
	// returns 0. The last lines undo the selections for the saves that follow.
	struct {
		const char *line;
		int status;
		const char *out;
	} cases[] = {
		{"param import", 1, "ERROR [param] importing failed (-1)\n"},
		{"param save /fs/microsd/no_such_dir/p.bson", 1,
		 "ERROR [param] exporting to '/fs/microsd/no_such_dir/p.bson' failed (-2)\n"},
		{"param save /etc/p.bson", 1, "ERROR [param] exporting to '/etc/p.bson' failed (-30)\n"},
		{"param load /fs/microsd/missing.bson", 1, "ERROR [param] open '/fs/microsd/missing.bson' failed (2)\n"},
		{"param import /fs/microsd/missing.bson", 1, "ERROR [param] open '/fs/microsd/missing.bson' failed (2)\n"},
		{"param select-backup /fs/microsd/b.bson", 0, "INFO  [param] selected parameter backup file /fs/microsd/b.bson\n"},
		{"param select /fs/microsd/b.bson", 0,
		 "ERROR [parameters] default file can't be the same as the backup file /fs/microsd/b.bson\n"},
		{"param select /fs/microsd/params", 0, ""},
		{"param select", 0, ""},
		{"param select-backup", 0, ""},
	};

	for (const auto &c : cases) {
		const Outcome r = shell(c.line);
		EXPECT_EQ(r.out, c.out) << c.line;
		EXPECT_EQ(r.status, c.status) << c.line;
	}

	EXPECT_EQ(param_get_backup_file(), nullptr);
	EXPECT_TRUE(flash_document().empty());

	ASSERT_EQ(shell("param set COM_DL_LOSS_T 12").status, 0);
	// Both the default storage and p.bson now hold COM_DL_LOSS_T = 12. MPC_XY_P is changed
	// afterwards, so neither holds it, which is what tells import from load below.
	EXPECT_EQ(shell("param save").status, 0);
	EXPECT_EQ(shell("param save /fs/microsd/p.bson").status, 0);
	ASSERT_EQ(shell("param set MPC_XY_P 0.5").status, 0);
	ASSERT_EQ(shell("param set COM_DL_LOSS_T 13").status, 0);

	// import keeps what the file does not hold; load resets it first.
	Outcome r = shell("param import /fs/microsd/p.bson");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("INFO  [param] importing from '/fs/microsd/p.bson'\n", 0), 0u) << r.out;
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 12);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.5f);

	EXPECT_EQ(shell("param load /fs/microsd/p.bson").status, 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 12);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.95f);

	// The same comparison without a file name, now reading the default storage; load has reset
	// MPC_XY_P, so both values are changed again first.
	ASSERT_EQ(shell("param set MPC_XY_P 0.5").status, 0);
	ASSERT_EQ(shell("param set COM_DL_LOSS_T 13").status, 0);
	EXPECT_EQ(shell("param import").status, 0);
	EXPECT_EQ(get_int("COM_DL_LOSS_T"), 12);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.5f);
	EXPECT_EQ(shell("param load").status, 0);
	EXPECT_EQ(get_float("MPC_XY_P"), 0.95f);
}

TEST_F(ParamCommandTest, SaveFailsWhenTheBackupFails)
{
	ASSERT_EQ(shell("param select-backup /fs/microsd/b.bson").status, 0);
	ASSERT_EQ(shell("param set COM_DL_LOSS_T 14").status, 0);
	emu::sd::fault_short_writes(100);
	const Outcome r = shell("param save");
	// Cleared before the checks so that the second save runs without the fault.
	emu::sd::clear_faults();
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("ERROR [param] Param save failed (-1)\n"), std::string::npos) << r.out;
	// A failed backup must not leave a partial file behind.
	EXPECT_FALSE(std::filesystem::exists(card() + "/b.bson"));

	// Repeating the same command succeeds, so the failure left the parameters and the backup
	// selection usable.
	EXPECT_EQ(shell("param save").status, 0);
	EXPECT_TRUE(std::filesystem::exists(card() + "/b.bson"));
}

} // namespace
