// The staged ROM file system as a whole: every script reads in the board's
// shell, the airframe table matches the airframe files, and every parameter,
// circuit-breaker value and script path the scripts name exists.
#include "rom_model.h"
#include "script_lint.h"

#include <circuit_breaker/circuit_breaker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace
{

namespace fs = std::filesystem;
using romfs::Command;
using romfs::Script;

// Checks the staged ROM tree as data, without running any script. The suite's set-up reads all
// scripts and the parameter list once, and the tests on this fixture only look things up in those
// two shared containers. Most tests walk scripts, then their parsed commands, and report the
// script file and line at fault. Several end with a fixed count or set, so that a scan that
// matched nothing cannot pass. The linter has its own table test, which needs no ROM.
class RomTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// Held by pointer so that the files are read when the suite starts, not during static
		// initialization, and only once for all tests.
		_scripts = new std::vector<Script>(romfs::read_scripts(romfs::staged_rom()));
		_params = new std::map<std::string, romfs::ParamInfo>();
		std::string error;
		ASSERT_TRUE(romfs::read_parameters(romfs::parameters_json(), *_params, error)) << error;
	}

	// Pointers handed out by script() point into _scripts and end here.
	static void TearDownTestSuite()
	{
		delete _scripts;
		delete _params;
		_scripts = nullptr;
		_params = nullptr;
	}

	// Finds a script by its exact path relative to the ROM root, such as "init.d/rcS". Returns
	// null when there is none, so a test asserts the result before it dereferences it.
	static const Script *script(const std::string &path)
	{
		for (const Script &s : *_scripts) {
			if (s.path == path) {
				return &s;
			}
		}

		return nullptr;
	}

	// rfind with position 0 can only match at the start, which makes it a prefix test; the other
	// path and name checks here use the same idiom.
	static bool is_airframe(const Script &s) { return s.path.rfind("init.d/airframes/", 0) == 0; }

	static std::vector<Script> *_scripts;
	static std::map<std::string, romfs::ParamInfo> *_params;
};

std::vector<Script> *RomTest::_scripts = nullptr;
std::map<std::string, romfs::ParamInfo> *RomTest::_params = nullptr;

// The checker itself: problems the shell would report, or misread, are found.
TEST(ScriptLint, FindsWhatTheShellRejects)
{
	// One script and the first problem expected from it; the message is compared whole, so
	// rewording one in the linter means changing it here.
	struct Case {
		std::string script;
		int line;          // 0: clean
		const char *message;
	};

	const Case cases[] = {
		{"if [ -f /etc/x ]\nthen\n\techo yes\nelse\n\techo no\nfi\n", 0, ""},
		{"if a\nthen\n\tif b\n\tthen\n\tfi\nfi\n", 0, ""},
		{"if a\nthen echo inline\nelse echo other\nfi\n", 0, ""},
		{"echo \"${R}etc/x\" > /fs/microsd/x &\n", 0, ""},
		{"if [ $A = yes -o $B != no ]\nthen\nfi\n", 0, ""},
		{"echo \"open\n", 1, "unterminated quote"},
		{"echo ${BAD-NAME}\n", 1, "bad variable reference"},
		{"if a\necho x\nthen\nfi\n", 2, "'then' expected"},
		{"then\n", 1, "'then' without 'if'"},
		{"if a\nelse\nfi\n", 2, "'else' without 'then'"},
		{"fi\n", 1, "'fi' without 'then'"},
		{"if a\nthen\nfi x\n", 3, "text after 'fi'"},
		{"if a\nthen\n", 2, "'if' without 'fi'"},
		{"if\nthen\nfi\n", 1, "'if' without a command"},
		{"if [ ! -f x ]\nthen\nfi\n", 1, "[: '!' is not part of the language"},
		{"[ -f x -a -f y ]\n", 1, "[: '-a' is not part of the language"},
		{"[ -f x\n", 1, "'[' without ']'"},
		{"[ a b ]\n", 1, "[: unexpected argument 'b'"},
		{"[ a = ]\n", 1, "[: missing argument after '='"},
		{"set -x\n", 1, "set: only 'set -e' and 'set +e' are options"},
		{"set 1ABC x\n", 1, "set: bad variable name '1ABC'"},
		{"unset\n", 1, "unset: no name"},
		{". a b\n", 1, ".: exactly one file expected"},
		{"echo a & echo b\n", 1, "'&' must end the line"},
		{"echo a >\n", 1, "missing file after '>'"},
		{"> x\n", 1, "missing command"},
		{std::string(512, 'x') + "\n" + std::string(513, 'x') + "\n", 2, "line longer than 512 characters"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.script);
		const auto issues = romfs::lint_script(c.script);

		if (c.line == 0) {
			// The streamed text is evaluated only when the expectation fails, that is when there
			// is an issue, so front() is never called on an empty list.
			EXPECT_TRUE(issues.empty()) << issues.front().line << ": " << issues.front().message;

		} else {
			// The first problem; later lines may add consequences of it.
			ASSERT_FALSE(issues.empty());
			EXPECT_EQ(issues[0].line, c.line);
			EXPECT_EQ(issues[0].message, c.message);
		}
	}
}

TEST_F(RomTest, EveryScriptReadsInTheShell)
{
	// Guards against an empty or wrong ROM folder, for which the loop below would pass without
	// checking a thing.
	ASSERT_NE(script("init.d/rcS"), nullptr);

	for (const Script &s : *_scripts) {
		for (const romfs::LintIssue &issue : romfs::lint_script(s.text)) {
			ADD_FAILURE() << s.path << ":" << issue.line << ": " << issue.message;
		}
	}
}

TEST_F(RomTest, ScriptsAndFoldersOfTheRom)
{
	// rcS, 29 further rc.* scripts, and the airframes.
	int rc = 0;

	for (const Script &s : *_scripts) {
		// The dot matters: "init.d/rcS" does not begin with "init.d/rc.", so rcS is not part of
		// the 29.
		if (s.path.rfind("init.d/rc.", 0) == 0) {
			rc++;
		}

		EXPECT_TRUE(s.path == "init.d/rcS" || s.path.rfind("init.d/rc.", 0) == 0 || is_airframe(s)) << s.path;
	}

	EXPECT_EQ(rc, 29);
	ASSERT_NE(script("init.d/rc.board_extras"), nullptr);
	// This script has to be present but must hold no commands.
	EXPECT_TRUE(script("init.d/rc.board_extras")->commands.empty());
	EXPECT_TRUE(fs::is_regular_file(romfs::staged_rom() + "/extras/component_general.json.xz"));
}

TEST_F(RomTest, AirframeTableMatchesTheAirframeFiles)
{
	const Script *autostart = script("init.d/rc.autostart");
	ASSERT_NE(autostart, nullptr);
	std::vector<long> duplicates;
	// Ids listed more than once come back through the second argument, because the map itself can
	// keep only one entry per id.
	const auto table = romfs::airframe_table(*autostart, duplicates);
	EXPECT_TRUE(duplicates.empty());
	EXPECT_EQ(table.size(), 53u);

	std::set<std::string> named;

	for (const auto &e : table) {
		SCOPED_TRACE(e.second);
		EXPECT_GT(e.first, 0);
		EXPECT_LE(e.first, 1000000) << "ids above 1000000 belong to the SD card";
		// Takes the part before the first underscore: a file "123_name" must have id 123. Without
		// an underscore the whole name is compared.
		EXPECT_EQ(e.second.substr(0, e.second.find('_')), std::to_string(e.first)) << "file named after its id";
		EXPECT_NE(script("init.d/airframes/" + e.second), nullptr) << "airframe file missing";
		// insert reports false in second when the file name was already there, which means that
		// two ids select the same file.
		EXPECT_TRUE(named.insert(e.second).second) << "one file for two ids";
	}

	for (const Script &s : *_scripts) {
		if (is_airframe(s)) {
			// The reverse direction: the loop above proves that each table entry has a file, this
			// one that each airframe file has an entry.
			EXPECT_EQ(named.count(s.path.substr(strlen("init.d/airframes/"))), 1u) << s.path << " has no id";
		}
	}
}

// The class of each airframe is the defaults script it sources first (an
// airframe may build on another one); the hardware-in-the-loop set-ups set
// SYS_HITL.
TEST_F(RomTest, AirframeClasses)
{
	std::map<std::string, int> classes;
	int simulated = 0;

	for (const Script &s : *_scripts) {
		if (!is_airframe(s)) {
			continue;
		}

		const Script *current = &s;
		std::string defaults;

		// Follows the chain of sourced airframes until a defaults script turns up. The limit of
		// four scripts also ends a chain that loops back on itself. If nothing is found, defaults
		// stays empty and is counted under "", which the comparison below rejects.
		for (int depth = 0; depth < 4 && current != nullptr && defaults.empty(); depth++) {
			const Script *next = nullptr;

			for (const Command &c : current->commands) {
				if (c.args.size() == 2 && c.args[0].text == ".") {
					// Cuts the eight characters of "${R}etc/", so "${R}etc/init.d/rc.mc_defaults"
					// becomes "init.d/rc.mc_defaults" and can be looked up as a ROM path.
					const std::string target = c.args[1].text.substr(strlen("${R}etc/"));

					if (target.rfind("init.d/airframes/", 0) == 0) {
						next = script(target);

					} else {
						defaults = target.substr(strlen("init.d/"));
					}

					// Only the first sourced file decides the class; later ones in the same script
					// are ignored.
					break;
				}
			}

			current = next;
		}

		classes[defaults]++;

		for (const Command &c : s.commands) {
			// The space at the end of the prefix keeps longer parameter names from matching. Only
			// the airframe's own commands are searched, not those of a script it sources.
			if (c.joined().rfind("param set-default SYS_HITL ", 0) == 0 && c.args.back().text != "0") {
				simulated++;
			}
		}
	}

	// The counts add up to 53, the size of the airframe table, so adding an airframe means
	// updating both numbers.
	const std::map<std::string, int> expected = {
		{"rc.mc_defaults", 30}, {"rc.vtol_defaults", 8}, {"rc.fw_defaults", 6}, {"rc.heli_defaults", 1},
		{"rc.rover_defaults", 3}, {"rc.uuv_defaults", 3}, {"rc.airship_defaults", 1}, {"rc.balloon_defaults", 1},
	};
	EXPECT_EQ(classes, expected);
	EXPECT_EQ(simulated, 5);
}

// Parameters named by `param` commands, by "p:" options and by the variables
// that carry parameter names (SERIAL_CFG, BAUD_PARAM) exist; values written
// fit the parameter's type and range.
TEST_F(RomTest, ParametersTheScriptsNameExist)
{
	const std::set<std::string> verbs = {"set", "set-default", "compare", "greater"};
	std::set<std::string> name_variables;
	int checked = 0;

	// Reports an unknown name without stopping the test, and counts each name so that the total
	// can be checked at the end.
	auto check_name = [&](const Command &c, const std::string &name) {
		EXPECT_EQ(_params->count(name), 1u) << c.file << ":" << c.line << ": no parameter " << name;
		checked++;
	};

	for (const Script &s : *_scripts) {
		for (const Command &c : s.commands) {
			const auto &a = c.args;

			for (const romfs::Arg &arg : a) {
				// These options may occur in any command, so they are looked for before the filter
				// on `param`. An argument containing a variable has no name to look up yet.
				if (arg.text.rfind("p:", 0) == 0 && arg.literal) {
					const std::string name = arg.text.substr(2);
					check_name(c, name);
					EXPECT_FALSE(_params->count(name) && _params->at(name).is_float) << name << " is read as an integer";
				}
			}

			if (a.size() < 3 || a[0].text != "param" || verbs.count(a[1].text) == 0) {
				continue;
			}

			// Index of the parameter name: 2 normally, 3 when "-s" comes first. The assertion
			// below makes sure that a name and at least one value follow.
			size_t i = 2;

			if (a[i].text == "-s") {
				i++;
			}

			ASSERT_LT(i + 1, a.size()) << c.file << ":" << c.line;

			if (!a[i].literal) {
				const std::string &v = a[i].text;
				ASSERT_EQ(v.rfind("${", 0), 0u);
				// Strips "${" and "}": "${SERIAL_CFG}" has 13 characters, and the 10 from index 2
				// on are "SERIAL_CFG".
				name_variables.insert(v.substr(2, v.size() - 3));
				continue;
			}

			check_name(c, a[i].text);
			const auto it = _params->find(a[i].text);

			// check_name has already reported the missing parameter, and there is no type or range
			// to test against.
			if (it == _params->end()) {
				continue;
			}

			for (size_t v = i + 1; v < a.size(); v++) {
				if (!a[v].literal) {
					continue;
				}

				char *end = nullptr;
				const double value = strtod(a[v].text.c_str(), &end);
				// The whole text must be a number: strtod leaves end at the start when it reads
				// nothing, and before the "x" in "12x".
				EXPECT_TRUE(end != a[v].text.c_str() && *end == '\0') << c.file << ":" << c.line << ": " << a[v].text;

				if (!it->second.is_float) {
					EXPECT_EQ(value, std::floor(value)) << c.file << ":" << c.line << ": integer expected";
				}

				// Only written values must lie in the range; a comparison may use a number outside
				// it. A limit counts only if the parameter declares one.
				if (a[1].text == "set" || a[1].text == "set-default") {
					EXPECT_FALSE(it->second.has_min && value < it->second.min) << c.file << ":" << c.line << ": below min";
					EXPECT_FALSE(it->second.has_max && value > it->second.max) << c.file << ":" << c.line << ": above max";
				}
			}
		}
	}

	// Values given to the variables that name parameters.
	EXPECT_EQ(name_variables, (std::set<std::string> {"SERIAL_CFG"}));

	// A second pass, since the variable names are complete only after all scripts were read: the
	// script that sets one may come before the script that uses it. "none" stands for no parameter
	// and is skipped.
	for (const Script &s : *_scripts) {
		for (const Command &c : s.commands) {
			const auto &a = c.args;

			if (a.size() == 3 && a[0].text == "set" && (name_variables.count(a[1].text) || a[1].text == "BAUD_PARAM") &&
			    a[2].literal && a[2].text != "none") {
				check_name(c, a[2].text);
			}
		}
	}

	EXPECT_GT(checked, 500);
}

TEST_F(RomTest, CircuitBreakerValuesMatchTheFirmware)
{
	const std::map<std::string, int32_t> magic = {
		{"CBRK_AIRSPD_CHK", CBRK_AIRSPD_CHK_KEY}, {"CBRK_BUZZER", CBRK_BUZZER_KEY},
		{"CBRK_FLIGHTTERM", CBRK_FLIGHTTERM_KEY}, {"CBRK_IO_SAFETY", CBRK_IO_SAFETY_KEY},
		{"CBRK_SUPPLY_CHK", CBRK_SUPPLY_CHK_KEY}, {"CBRK_USB_CHK", CBRK_USB_CHK_KEY},
		{"CBRK_VTOLARMING", CBRK_VTOLARMING_KEY},
	};
	std::set<std::string> used;

	for (const Script &s : *_scripts) {
		for (const Command &c : s.commands) {
			const auto &a = c.args;

			if (a.size() == 4 && a[0].text == "param" && a[2].text.rfind("CBRK_", 0) == 0) {
				// Must stop the test here, because at() in the next line throws for a name that is
				// not in the table.
				ASSERT_EQ(magic.count(a[2].text), 1u) << a[2].text;
				// Compared as text, so the script has to write the key in plain decimal.
				EXPECT_EQ(a[3].text, std::to_string(magic.at(a[2].text))) << c.file << ":" << c.line;
				used.insert(a[2].text);
			}
		}
	}

	// The table knows seven breakers but the scripts may use just these four; a further one has to
	// be added here deliberately.
	EXPECT_EQ(used, (std::set<std::string> {"CBRK_AIRSPD_CHK", "CBRK_BUZZER", "CBRK_IO_SAFETY", "CBRK_SUPPLY_CHK"}));
}

// Scripts run with `.` or `sh` from the ROM exist there. Variables with one
// fixed value in rcS (R and the board script paths) are resolved; paths on
// the SD card and those naming the selected airframe are left out.
TEST_F(RomTest, ScriptsRunFromTheRomExist)
{
	const Script *rcs = script("init.d/rcS");
	ASSERT_NE(rcs, nullptr);
	std::map<std::string, std::string> fixed;

	auto resolve = [&](std::string text) {
		for (const auto &v : fixed) {
			const std::string ref = "${" + v.first + "}";

			// Replaces every occurrence of one reference; references to variables not in the map
			// stay in the text, and the caller recognizes them by the remaining "${".
			for (size_t at; (at = text.find(ref)) != std::string::npos;) {
				text.replace(at, ref.size(), v.second);
			}
		}

		return text;
	};

	for (const Command &c : rcs->commands) {
		if (c.args.size() == 3 && c.args[0].text == "set") {
			// Taken in file order, so a value may itself refer to variables set earlier in rcS.
			fixed[c.args[1].text] = resolve(c.args[2].text);
		}
	}

	int found = 0;

	for (const Script &s : *_scripts) {
		for (const Command &c : s.commands) {
			if (c.args.size() != 2 || (c.args[0].text != "." && c.args[0].text != "sh")) {
				continue;
			}

			const std::string path = resolve(c.args[1].text);

			if (path.find("${") != std::string::npos || path.rfind("/fs/microsd/", 0) == 0) {
				continue;
			}

			ASSERT_EQ(path.rfind("/etc/", 0), 0u) << c.file << ":" << c.line << ": " << path;
			// substr(4) drops "/etc" and keeps the slash: "/etc/init.d/rcS" is looked up as
			// "/init.d/rcS" below the staged folder.
			EXPECT_TRUE(fs::is_regular_file(romfs::staged_rom() + path.substr(4))) << c.file << ":" << c.line << ": " << path;
			found++;
		}
	}

	EXPECT_GT(found, 80);
}

// No variable of the start-up outlives it: each one set is unset by the
// script that sets it or by rcS at its end.
TEST_F(RomTest, VariablesAreUnset)
{
	const Script *rcs = script("init.d/rcS");
	ASSERT_NE(rcs, nullptr);

	// Collects every name given to `unset`, which takes several at once. Where in the script the
	// command stands is not considered.
	auto unset_in = [](const Script &s) {
		std::set<std::string> names;

		for (const Command &c : s.commands) {
			if (!c.args.empty() && c.args[0].text == "unset") {
				for (size_t i = 1; i < c.args.size(); i++) {
					names.insert(c.args[i].text);
				}
			}
		}

		return names;
	};

	const std::set<std::string> by_rcs = unset_in(*rcs);

	for (const Script &s : *_scripts) {
		const std::set<std::string> own = unset_in(s);

		for (const Command &c : s.commands) {
			// Leaves out the option forms such as `set -e`, which name no variable.
			if (c.args.size() >= 2 && c.args[0].text == "set" && c.args[1].text[0] != '-' && c.args[1].text[0] != '+') {
				const std::string &name = c.args[1].text;
				EXPECT_TRUE(own.count(name) || by_rcs.count(name)) << c.file << ":" << c.line << ": " << name << " stays set";
			}
		}
	}
}

} // namespace
