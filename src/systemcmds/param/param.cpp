// The param command: show, set, compare, reset, save and load parameters
// from the shell and the start-up scripts (whose conditions use its exit
// status).

#include <parameters/flashparams/flashfs.h>
#include <parameters/param.h>
#include <tav_platform_common/board_common.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/posix.h>

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

// Turns one shell command line into calls on the parameter layer and an exit status. param_main()
// picks a handler by the word in argv[1]; the verb helpers sort out options and argument counts,
// and the set and compare functions look up the parameter and branch on its int32 or float type.
// Listings run through param_foreach() with a callback that prints the lines. Numbers typed by the
// user pass through parse_int32() or parse_float() first, so a malformed one changes nothing. A
// shared pthread_once guard starts the layer before a verb is looked at.
extern "C" int param_main(int argc, char *argv[]);

namespace
{

// The condition do_compare() tests; both verbs share the rest of their code.
enum class Compare { Equal, Greater };

// The parameter layer, brought up once before the first verb; each step is
// skipped where the platform start did it already.
void start_parameters()
{
	param_init();
	param_persistence_init();

	uint8_t *data = nullptr;
	size_t size = 0;

	// The read serves only as a probe: its data and size are not used, and just -ENXIO leads to
	// setting up the flash storage.
	if (parameter_flashfs_read(parameters_token, &data, &size) == -ENXIO) {
		const int r = parameter_flashfs_init(board_flash_sector_map, nullptr, 0);

		if (r != 0) {
			// Only reported. The command goes on, and pthread_once will not run this function
			// again for a later one.
			TAV_ERR("flash parameter storage unavailable (%d)", r);
		}
	}
}

// Shared by all calls of param_main(), so that concurrent first calls wait for one start instead
// of each doing their own.
pthread_once_t parameters_started = PTHREAD_ONCE_INIT;

// Returns 1, so a caller can end with `return print_usage()` and have the command fail.
int print_usage()
{
	PRINT_MODULE_USAGE_NAME("param", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("load", "Load params from a file (overwrite all)");
	PRINT_MODULE_USAGE_ARG("<file>", "File name (use default if not given)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("import", "Import params from a file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name (use default if not given)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("save", "Save params to a file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name (use default if not given)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("select", "Select default file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("select-backup", "Select default file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("show", "Show parameter values");
	PRINT_MODULE_USAGE_PARAM_FLAG('a', "Show all parameters (not just used)", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('c', "Show only changed params (unused too)", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('q', "quiet mode, print only param value (name needs to be exact)", true);
	PRINT_MODULE_USAGE_ARG("<filter>", "Filter by param name (wildcard at end allowed, eg. sys_*)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("show-for-airframe", "Show changed params for airframe config");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print status of parameter system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("set", "Set parameter to a value");
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to set", false);
	PRINT_MODULE_USAGE_ARG("fail", "If provided, let the command fail if param is not found", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("set-default", "Set parameter default to a value");
	PRINT_MODULE_USAGE_PARAM_FLAG('s', "If provided, silent errors if parameter doesn't exists", true);
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to set", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("compare", "Compare a param with a value. Command will succeed if equal");
	PRINT_MODULE_USAGE_PARAM_FLAG('s', "If provided, silent errors if parameter doesn't exists", true);
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to compare", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("greater",
					 "Compare a param with a value. Command will succeed if param is greater than the value");
	PRINT_MODULE_USAGE_PARAM_FLAG('s', "If provided, silent errors if parameter doesn't exists", true);
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to compare", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("touch", "Mark a parameter as used");
	PRINT_MODULE_USAGE_ARG("<param_name1> [<param_name2>]", "Parameter name (one or more)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Reset only specified params to default");
	PRINT_MODULE_USAGE_ARG("<param1> [<param2>]", "Parameter names to reset (wildcard at end allowed)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset_all", "Reset all params to default");
	PRINT_MODULE_USAGE_ARG("<exclude1> [<exclude2>]", "Do not reset matching params (wildcard at end allowed)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("index", "Show param for a given index");
	PRINT_MODULE_USAGE_ARG("<index>", "Index: an integer >= 0", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("index_used", "Show used param for a given index");
	PRINT_MODULE_USAGE_ARG("<index>", "Index: an integer >= 0", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("find", "Show index of a param");
	PRINT_MODULE_USAGE_ARG("<param>", "param name", false);
	return 1;
}

// A whole decimal number in the int32 range, nothing before or after it.
bool parse_int32(const char *text, int32_t *value)
{
	// strtoll() would skip leading blanks, so they are turned down here.
	if (text == nullptr || *text == '\0' || isspace(static_cast<unsigned char>(*text))) {
		return false;
	}

	// strtoll() sets errno on overflow but does not clear it on success; an old ERANGE would
	// otherwise reject a good number.
	errno = 0;
	char *end = nullptr;
	const long long v = strtoll(text, &end, 10);

	// `end == text` means no digits were found, and a character left at `end` means trailing text,
	// so "3.5" and "12a" both fail. The range test is made on the wider type before the cast:
	// 2147483648 is refused, not wrapped. On failure *value is left alone.
	if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
		return false;
	}

	*value = static_cast<int32_t>(v);
	return true;
}

// A whole number that a float parameter can store, nothing before or after it.
bool parse_float(const char *text, float *value)
{
	if (text == nullptr || *text == '\0' || isspace(static_cast<unsigned char>(*text))) {
		return false;
	}

	errno = 0;
	char *end = nullptr;
	const double v = strtod(text, &end);

	// The same checks as in parse_int32(); ERANGE catches numbers such as 1e999 that do not fit a
	// double.
	if (end == text || *end != '\0' || errno == ERANGE) {
		return false;
	}

	// The step from double to float has its own check, and its verdict is the result.
	return param_float_from_double(v, value);
}

// Index numbers: decimal digits only.
bool parse_index(const char *text, unsigned *value)
{
	int32_t v = 0;

	// The digit test keeps out the signs that parse_int32() accepts, so "-1" and "+1" are no
	// indexes and the later cast to unsigned cannot wrap. It reads text[0] first, so `text` must
	// not be null; param_main() checks argc before passing it.
	if (!isdigit(static_cast<unsigned char>(text[0])) || !parse_int32(text, &v)) {
		return false;
	}

	*value = static_cast<unsigned>(v);
	return true;
}

void report_invalid_value(const char *value, const char *name)
{
	TAV_ERR("invalid value '%s' for %s", value, name);
}

// '*' unsaved, ' ' at its default, '+' saved.
char status_mark(param_t param)
{
	// Tested first, so an unsaved parameter shows '*' even when its value equals the default.
	if (param_value_unsaved(param)) {
		return '*';
	}

	return param_value_is_default(param) ? ' ' : '+';
}

// The value and a new line, as every listing prints it.
void print_value(param_t param)
{
	switch (param_type(param)) {
	case PARAM_TYPE_INT32: {
			int32_t i = 0;

			if (param_get(param, &i) == 0) {
				TAV_INFO_RAW("%" PRId32 "\n", i);
				return;
			}

			// A failed read leaves the switch and ends at the error line below; the successful
			// paths return from inside.
			break;
		}

	case PARAM_TYPE_FLOAT: {
			float f = 0.f;

			if (param_get(param, &f) == 0) {
				TAV_INFO_RAW("%4.4f\n", static_cast<double>(f));
				return;
			}

			break;
		}

	default:
		TAV_INFO_RAW("<unknown type %d>\n", param_type(param));
		return;
	}

	TAV_INFO_RAW("<error fetching parameter %lu>\n", static_cast<unsigned long>(param));
}

void print_line(param_t param)
{
	// The brackets hold the index among used parameters, then the index among all of them.
	TAV_INFO_RAW("%c %c %s [%d,%d] : ", param_used(param) ? 'x' : ' ', status_mark(param), param_name(param),
		     param_get_used_index(param), param_get_index(param));
	print_value(param);
}

// Names are upper case: lower-case filter letters match their capitals. A
// '*' matches the rest of the name, but only as the filter's last character.
bool filter_matches(const char *filter, const char *name)
{
	// No filter matches every name.
	if (filter == nullptr) {
		return true;
	}

	// Needs no length check: the loop ends at the first difference or at the end of both strings.
	// With "sys_*" and "SYS_AUTOSTART" four characters match, then the final '*' accepts the rest.
	// With "sys" the fourth step compares the terminator with '_' and fails, so a filter without
	// '*' must be the whole name.
	for (size_t i = 0;; i++) {
		const char f = filter[i];

		if (f == '*') {
			if (filter[i + 1] == '\0') {
				return true;
			}

			// Reached only by names that match up to the '*', so "sys*x" warns once for each name
			// starting with SYS.
			TAV_WARN("* symbol only allowed at end of search string");
			return false;
		}

		// Only the filter is raised; the name is compared as it stands.
		const char upper = (f >= 'a' && f <= 'z') ? static_cast<char>(f - 'a' + 'A') : f;

		if (upper != name[i]) {
			return false;
		}

		if (f == '\0') {
			return true;
		}
	}
}

// Callback for param_foreach(); `arg` is the filter string, or null to list everything visited.
void show_matching(void *arg, param_t param)
{
	if (filter_matches(static_cast<const char *>(arg), param_name(param))) {
		print_line(param);
	}
}

void show_any(void *arg, param_t param)
{
	(void)arg;
	print_line(param);
}

int do_show(const char *filter, bool only_changed)
{
	TAV_INFO_RAW("Symbols: x = used, + = saved, * = unsaved\n");
	// The cast only fits the filter through the void pointer; show_matching() makes it const
	// again. The last two flags are opposites: a plain listing keeps to used parameters, while a
	// listing of changed ones includes unused ones.
	param_foreach(show_matching, const_cast<char *>(filter), only_changed, !only_changed);
	TAV_INFO_RAW("\n %u/%u parameters used.\n", param_count_used(), param_count());
	return 0;
}

int do_show_all()
{
	TAV_INFO_RAW("Symbols: x = used, + = saved, * = unsaved\n");
	param_foreach(show_any, nullptr, false, false);
	TAV_INFO_RAW("\n %u parameters total, %u used.\n", param_count(), param_count_used());
	return 0;
}

int do_show_quiet(const char *name)
{
	// An exact name, without filter rules. A missing parameter gives status 1 and no message, so a
	// script gets either a bare value or nothing.
	const param_t param = param_find_no_notification(name);

	if (param == PARAM_INVALID) {
		return 1;
	}

	if (param_type(param) == PARAM_TYPE_INT32) {
		int32_t i = 0;

		if (param_get(param, &i) == 0) {
			// No new line here, unlike print_value(), so the output is the value alone.
			TAV_INFO_RAW("%" PRId32, i);
			return 0;
		}

	} else if (param_type(param) == PARAM_TYPE_FLOAT) {
		float f = 0.f;

		if (param_get(param, &f) == 0) {
			TAV_INFO_RAW("%4.4f", static_cast<double>(f));
			return 0;
		}
	}

	return 1;
}

bool starts_with(const char *name, const char *prefix)
{
	// A name shorter than the prefix fails at its terminator; the comparison does not run past it.
	return strncmp(name, prefix, strlen(prefix)) == 0;
}

void show_for_airframe(void *arg, param_t param)
{
	(void)arg;
	const char *name = param_name(param);

	// Leaves out volatile parameters and the listed names and groups. The prefixes are matched as
	// plain text, so "RC" covers "RC_" as well as numbered names such as "RC1_".
	if (param_is_volatile(param) || strcmp(name, "SYS_AUTOSTART") == 0 || strcmp(name, "SYS_AUTOCONFIG") == 0
	    || starts_with(name, "RC") || starts_with(name, "TC_") || starts_with(name, "CAL_")
	    || starts_with(name, "SENS_BOARD_") || strcmp(name, "SENS_DPRES_OFF") == 0 || strcmp(name, "MAV_TYPE") == 0) {
		return;
	}

	// Each line is itself a command: print_value() supplies the value and the line end, so the
	// output can be pasted into a script.
	TAV_INFO_RAW("param set-default %s ", name);
	print_value(param);
}

int do_show_for_airframe()
{
	param_foreach(show_for_airframe, nullptr, true, true);

	const param_t autostart = param_find_no_notification("SYS_AUTOSTART");
	int32_t id = 0;

	// An id of 0 gets no reminder, nor does a parameter that is missing or cannot be read.
	if (autostart != PARAM_INVALID && param_get(autostart, &id) == 0 && id != 0) {
		TAV_INFO_RAW("# Make sure to add all params from the current airframe (ID=%" PRId32 ") as well\n", id);
	}

	return 0;
}

int do_show_index(const char *text, bool used)
{
	unsigned index = 0;

	if (!parse_index(text, &index)) {
		TAV_ERR("invalid index '%s'", text);
		return 1;
	}

	// The same number can mean different parameters in the two numberings, so `used` decides which
	// one the index counts in.
	const param_t param = used ? param_for_used_index(index) : param_for_index(index);

	if (param == PARAM_INVALID) {
		TAV_ERR("param not found for index %u", index);
		return 1;
	}

	TAV_INFO_RAW("index %d: %c %c %s [%d,%d] : ", static_cast<int>(index), param_used(param) ? 'x' : ' ',
		     status_mark(param), param_name(param), param_get_used_index(param), param_get_index(param));
	print_value(param);
	return 0;
}

int do_find(const char *name)
{
	const param_t param = param_find_no_notification(name);

	if (param == PARAM_INVALID) {
		TAV_ERR("Parameter %s not found", name);
		return 1;
	}

	TAV_INFO_RAW("Found param %s at index %i\n", name, param_get_index(param));
	return 0;
}

int do_set(const char *name, const char *value, bool fail)
{
	const param_t param = param_find(name);

	if (param == PARAM_INVALID) {
		TAV_ERR("Parameter %s not found.", name);
		// By default an unknown name is reported but still gives status 0, so a script that checks
		// the status carries on; the `fail` word turns it into an error.
		return fail ? 1 : 0;
	}

	// Taken before param_set(), so the printed mark describes the parameter as it was before the
	// change.
	const char mark = status_mark(param);

	switch (param_type(param)) {
	case PARAM_TYPE_INT32: {
			int32_t current = 0;
			int32_t wanted = 0;

			if (param_get(param, &current) != 0) {
				return 0;
			}

			// Parsed before anything is printed or stored, so a bad value leaves the parameter as
			// it was.
			if (!parse_int32(value, &wanted)) {
				report_invalid_value(value, name);
				return 1;
			}

			// Setting the value it already has does nothing and prints nothing.
			if (wanted != current) {
				TAV_INFO_RAW("%c %s: ", mark, name);
				TAV_INFO_RAW("curr: %" PRId32, current);
				param_set(param, &wanted);
				TAV_INFO_RAW(" -> new: %" PRId32 "\n", wanted);
			}

			return 0;
		}

	case PARAM_TYPE_FLOAT: {
			float current = 0.f;
			float wanted = 0.f;

			if (param_get(param, &current) != 0) {
				return 0;
			}

			if (!parse_float(value, &wanted)) {
				report_invalid_value(value, name);
				return 1;
			}

			// An exact comparison, so the smallest change is stored, even where both numbers print
			// alike: 0.00001 and 0.00002 both show as 0.0000.
			if (wanted != current) {
				TAV_INFO_RAW("%c %s: ", mark, name);
				TAV_INFO_RAW("curr: %4.4f", static_cast<double>(current));
				param_set(param, &wanted);
				TAV_INFO_RAW(" -> new: %4.4f\n", static_cast<double>(wanted));
			}

			return 0;
		}

	default:
		TAV_ERR("<unknown / unsupported type %d>\n", param_type(param));
		return 1;
	}
}

int do_set_custom_default(const char *name, const char *value, bool silent)
{
	const param_t param = param_find(name);

	if (param == PARAM_INVALID) {
		// Unlike do_set(), an unknown name gives a non-zero status in both cases; `silent` only
		// drops the message and changes the status from -1 to 1.
		if (silent) {
			return 1;
		}

		TAV_ERR("Parameter %s not found.", name);
		return -1;
	}

	switch (param_type(param)) {
	case PARAM_TYPE_INT32: {
			int32_t current = 0;
			int32_t wanted = 0;

			// Compares with the present default, not the present value: a parameter set to 5 with
			// a default of 3 still gets a new default when 5 is asked for.
			if (param_get_default_value(param, &current) != 0) {
				return 0;
			}

			if (!parse_int32(value, &wanted)) {
				report_invalid_value(value, name);
				return 1;
			}

			if (wanted != current) {
				param_set_default_value(param, &wanted);
			}

			return 0;
		}

	case PARAM_TYPE_FLOAT: {
			float current = 0.f;
			float wanted = 0.f;

			if (param_get_default_value(param, &current) != 0) {
				return 0;
			}

			if (!parse_float(value, &wanted)) {
				report_invalid_value(value, name);
				return 1;
			}

			// Differences up to FLT_EPSILON, about 1.2e-7, count as none. The test is negated so
			// that a NaN difference, for which `<=` is false, still leads to a set.
			if (!(fabsf(wanted - current) <= FLT_EPSILON)) {
				param_set_default_value(param, &wanted);
			}

			return 0;
		}

	default:
		TAV_ERR("<unknown / unsupported type %d>\n", param_type(param));
		return 1;
	}
}

// Returns 0 when the condition holds for at least one of the values, as a shell expects of a true
// condition, and 1 otherwise. With a current value of 5, `greater` with 3 and 9 succeeds because 5
// > 3. An unknown name, a failed read or a malformed value also give 1.
int do_compare(const char *name, char *const values[], int count, Compare op, bool silent)
{
	const param_t param = param_find(name);

	if (param == PARAM_INVALID) {
		if (!silent) {
			TAV_ERR("Parameter %s not found", name);
		}

		return 1;
	}

	bool matched = false;

	if (param_type(param) == PARAM_TYPE_INT32) {
		int32_t current = 0;

		if (param_get(param, &current) != 0) {
			return 1;
		}

		// The loop does not stop at a match, so later values are still checked: with a current
		// value of 1, comparing with "1 x" reports the x and fails.
		for (int k = 0; k < count; k++) {
			int32_t v = 0;

			if (!parse_int32(values[k], &v)) {
				report_invalid_value(values[k], name);
				return 1;
			}

			matched = matched || (op == Compare::Equal ? current == v : current > v);
		}

	} else if (param_type(param) == PARAM_TYPE_FLOAT) {
		float current = 0.f;

		if (param_get(param, &current) != 0) {
			return 1;
		}

		for (int k = 0; k < count; k++) {
			float v = 0.f;

			if (!parse_float(values[k], &v)) {
				report_invalid_value(values[k], name);
				return 1;
			}

			// The tolerance is absolute. From 1 upwards neighbouring floats are at least 1.19e-7
			// apart, so there it amounts to exact equality; only smaller values get any slack.
			// Greater has no tolerance.
			matched = matched || (op == Compare::Equal ? fabsf(current - v) < 1e-7f : current > v);
		}

	} else {
		TAV_ERR("<unknown / unsupported type %d>", param_type(param));
		return 1;
	}

	return matched ? 0 : 1;
}

// compare|greater [-s] NAME VALUE [VALUE ...]
int compare_verb(int argc, char *argv[], Compare op)
{
	const bool silent = argc >= 3 && strcmp(argv[2], "-s") == 0;
	// Where the name stands. For `param compare -s NAME 3` argc is 5 and first is 3, which leaves
	// 5 - 3 - 1 = 1 value.
	const int first = silent ? 3 : 2;

	// Asks for a name and at least one value, so do_compare() is not called with a count of 0.
	if (argc < first + 2) {
		const char *given = argc > first ? argv[first] : "PARAM_NAME";
		TAV_ERR(op == Compare::Equal ? "not enough arguments.\nTry 'param compare %s 3'"
			: "not enough arguments.\nTry 'param greater %s 3'", given);
		return 1;
	}

	return do_compare(argv[first], &argv[first + 1], argc - first - 1, op, silent);
}

int set_default_verb(int argc, char *argv[])
{
	// The argument counts are exact: a surplus word is refused rather than ignored. Excluding "-s"
	// here keeps `set-default -s NAME` from being read as a parameter called "-s".
	if (argc == 4 && strcmp(argv[2], "-s") != 0) {
		return do_set_custom_default(argv[2], argv[3], false);
	}

	if (argc == 5 && strcmp(argv[2], "-s") == 0) {
		return do_set_custom_default(argv[3], argv[4], true);
	}

	const bool silent = argc >= 3 && strcmp(argv[2], "-s") == 0;
	// Steps over the option so that the hint shows the name the user typed, if there was one.
	const int at = silent ? 3 : 2;
	TAV_ERR("not enough arguments.\nTry 'param set-default %s 3'", argc > at ? argv[at] : "PARAM_NAME");
	return 1;
}

// Serves both load and import; `reset_first` selects param_load() over param_import().
int load_verb(int argc, char *argv[], bool reset_first)
{
	if (argc < 3) {
		// A descriptor of -1 stands for the default file, as no file was named.
		const int r = reset_first ? param_load(-1) : param_import(-1);

		if (r < 0) {
			TAV_ERR("importing failed (%i)", r);
			return 1;
		}

		return 0;
	}

	const char *file = argv[2];
	const int fd = tav_open(file, O_RDONLY);

	if (fd < 0) {
		TAV_ERR("open '%s' failed (%i)", file, errno);
		return 1;
	}

	if (!reset_first) {
		TAV_INFO("importing from '%s'", file);
	}

	const int r = reset_first ? param_load(fd) : param_import(fd);
	// Closed before the result is looked at, so both outcomes release the descriptor.
	tav_close(fd);

	if (r < 0) {
		TAV_ERR("importing from '%s' failed (%i)", file, r);
		return 1;
	}

	return 0;
}

int save_verb(int argc, char *argv[])
{
	if (argc >= 3) {
		const int r = param_export(argv[2], nullptr);

		if (r < 0) {
			TAV_ERR("exporting to '%s' failed (%i)", argv[2], r);
			return 1;
		}

		return 0;
	}

	const int r = param_save_default();

	// Any non-zero result is a failure here, while the export above fails only on negative ones.
	if (r != 0) {
		TAV_ERR("Param save failed (%i)", r);
		return 1;
	}

	return 0;
}

// Options are recognised only directly after the verb, and anything else there is taken as a
// filter. A filter may follow -c, -a ignores further words, and -q without a name prints the usage
// and fails.
int show_verb(int argc, char *argv[])
{
	if (argc < 3) {
		return do_show(nullptr, false);
	}

	if (strcmp(argv[2], "-c") == 0) {
		return do_show(argc >= 4 ? argv[3] : nullptr, true);
	}

	if (strcmp(argv[2], "-a") == 0) {
		return do_show_all();
	}

	if (strcmp(argv[2], "-q") == 0) {
		return argc >= 4 ? do_show_quiet(argv[3]) : print_usage();
	}

	return do_show(argv[2], false);
}

} // namespace

int param_main(int argc, char *argv[])
{
	// Runs ahead of the argument check, so even a bare `param` starts the layer. Later calls pass
	// straight through.
	pthread_once(&parameters_started, start_parameters);

	if (argc < 2) {
		return print_usage();
	}

	const char *verb = argv[1];

	if (strcmp(verb, "save") == 0) {
		return save_verb(argc, argv);
	}

	if (strcmp(verb, "load") == 0) {
		return load_verb(argc, argv, true);
	}

	if (strcmp(verb, "import") == 0) {
		return load_verb(argc, argv, false);
	}

	if (strcmp(verb, "select") == 0) {
		param_set_default_file(argc >= 3 ? argv[2] : nullptr);
		return 0;
	}

	if (strcmp(verb, "select-backup") == 0) {
		param_set_backup_file(argc >= 3 ? argv[2] : nullptr);
		// Reports the path the layer now holds rather than the argument.
		const char *selected = param_get_backup_file();

		if (selected != nullptr) {
			TAV_INFO("selected parameter backup file %s", selected);
		}

		return 0;
	}

	if (strcmp(verb, "show") == 0) {
		return show_verb(argc, argv);
	}

	if (strcmp(verb, "show-for-airframe") == 0) {
		return do_show_for_airframe();
	}

	if (strcmp(verb, "status") == 0) {
		param_print_status();
		return 0;
	}

	if (strcmp(verb, "set") == 0) {
		if (argc < 4) {
			TAV_ERR("not enough arguments.\nTry 'param set %s 3 [fail]'", argc >= 3 ? argv[2] : "PARAM_NAME");
			return 1;
		}

		// Only the exact word "fail" in fifth place counts; another word there is ignored.
		return do_set(argv[2], argv[3], argc >= 5 && strcmp(argv[4], "fail") == 0);
	}

	if (strcmp(verb, "set-default") == 0) {
		return set_default_verb(argc, argv);
	}

	if (strcmp(verb, "compare") == 0) {
		return compare_verb(argc, argv, Compare::Equal);
	}

	if (strcmp(verb, "greater") == 0) {
		return compare_verb(argc, argv, Compare::Greater);
	}

	if (strcmp(verb, "reset") == 0) {
		// A bare `reset` is refused, so leaving out the names cannot reset everything.
		if (argc < 3) {
			TAV_ERR("not enough arguments (use 'param reset_all' to reset all).");
			return 1;
		}

		// The names start behind the verb: `param reset A B` has argc 4 and passes 2 names.
		param_reset_specific(&argv[2], argc - 2);
		return 0;
	}

	if (strcmp(verb, "reset_all") == 0) {
		if (argc >= 3) {
			// Here the extra words are names to keep, the opposite of their role in `reset`.
			param_reset_excludes(&argv[2], argc - 2);

		} else {
			param_reset_all();
		}

		return 0;
	}

	if (strcmp(verb, "touch") == 0) {
		if (argc < 3) {
			TAV_ERR("not enough arguments.");
			return 1;
		}

		for (int i = 2; i < argc; i++) {
			// The lookup itself is the work: param_find() is what marks a parameter as used, so
			// its result serves only to report unknown names. The loop carries on after one, and
			// the status stays 0.
			if (param_find(argv[i]) == PARAM_INVALID) {
				TAV_ERR("param %s not found", argv[i]);
			}
		}

		return 0;
	}

	if (strcmp(verb, "index") == 0 || strcmp(verb, "index_used") == 0) {
		if (argc < 3) {
			TAV_ERR("no index provided");
			return 1;
		}

		// Both verbs share one handler; the comparison tells it which numbering to use.
		return do_show_index(argv[2], strcmp(verb, "index_used") == 0);
	}

	if (strcmp(verb, "find") == 0) {
		if (argc < 3) {
			TAV_ERR("not enough arguments.\nTry 'param find %s'", "PARAM_NAME");
			return 1;
		}

		return do_find(argv[2]);
	}

	// An unknown verb ends here with the usage and status 1.
	return print_usage();
}
