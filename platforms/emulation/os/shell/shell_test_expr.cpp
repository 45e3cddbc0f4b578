// Evaluation of `[ ... ]` conditions.
#include "shell_test_expr.h"

#include "shell_io.h"

#include <tav_platform_common/posix.h>

#include <sys/stat.h>

namespace emu::shell
{

namespace
{

// Evaluates a condition by walking the argument list once from left to right. run reads one
// primary, then pairs of -o and another primary until the arguments are used up, and turns the
// result into an exit status. primary moves _pos past the operands it used only on success; on
// failure it has already printed the message, so run just returns 2. The object keeps references
// to the command name and arguments, which must outlive it.
class TestParser
{
public:
	TestParser(const char *command, const std::vector<std::string> &args) : _command(command), _args(args) {}

	// Parses the whole expression, so that an error after a true part is
	// still reported.
	int run()
	{
		bool value = false;

		if (!primary(value)) {
			return 2;
		}

		while (_pos < _args.size()) {
			const std::string &op = _args[_pos];

			if (op == "-a") {
				return unsupported(op);
			}

			if (op != "-o") {
				error("%s: unexpected argument '%s'", _command, op.c_str());
				return 2;
			}

			_pos++;
			bool rhs = false;

			if (!primary(rhs)) {
				return 2;
			}

			// For a = b -o c = c the first primary gives false and leaves _pos at 3, the second
			// gives true, and the status is 0.
			value = value || rhs;
		}

		return value ? 0 : 1;
	}

private:
	bool primary(bool &value)
	{
		if (_pos >= _args.size()) {
			error("%s: missing argument", _command);
			return false;
		}

		const std::string &first = _args[_pos];

		// STRING = STRING and STRING != STRING take any operand text.
		if (_pos + 1 < _args.size() && (_args[_pos + 1] == "=" || _args[_pos + 1] == "!=")) {
			if (_pos + 2 >= _args.size()) {
				error("%s: missing argument after '%s'", _command, _args[_pos + 1].c_str());
				return false;
			}

			const bool equal = first == _args[_pos + 2];
			value = _args[_pos + 1] == "=" ? equal : !equal;
			_pos += 3;
			return true;
		}

		// Comes after the comparison check, so [ ! = ! ] compares two strings and is no error.
		if (first == "!" || first == "-a") {
			unsupported(first);
			return false;
		}

		if (first == "-b" || first == "-f" || first == "-d" || first == "-e") {
			if (_pos + 1 >= _args.size()) {
				error("%s: missing argument after '%s'", _command, first.c_str());
				return false;
			}

			value = file_test(first[1], _args[_pos + 1]);
			_pos += 2;
			return true;
		}

		value = !first.empty();
		_pos++;
		return true;
	}

	static bool file_test(char op, const std::string &path)
	{
		struct stat st {};

		if (path.empty() || tav_stat(path.c_str(), &st) != 0) {
			return false;
		}

		switch (op) {
		case 'b': return S_ISBLK(st.st_mode);

		case 'f': return S_ISREG(st.st_mode);

		case 'd': return S_ISDIR(st.st_mode);

		default: return true;
		}
	}

	// Returns 2 so that run can pass it straight on as the status; primary ignores it and returns
	// false.
	int unsupported(const std::string &op)
	{
		error("%s: '%s' is not supported", _command, op.c_str());
		return 2;
	}

	const char *_command;
	const std::vector<std::string> &_args;
	size_t _pos{0};
};

} // namespace

int evaluate_test(const char *command, const std::vector<std::string> &args)
{
	TestParser parser(command, args);
	return parser.run();
}

} // namespace emu::shell
