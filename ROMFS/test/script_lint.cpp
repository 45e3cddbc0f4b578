// Static check of start-up scripts (see script_lint.h).
#include "script_lint.h"

#include "shell_lexer.h"
#include "shell_reader.h"

#include <cstddef>

namespace romfs
{

namespace
{

using emu::shell::PieceKind;
using emu::shell::Token;
using emu::shell::TokenKind;
using emu::shell::Word;

// Reads a script as the shell would and collects problems without running it. lint_script cuts the
// text into numbered lines and passes them to one Linter, which tokenizes each, follows the block
// words and checks the command that is left. A stack with one state per open `if` carries over
// between lines, so lines must come in order and end() last. Checking a line stops at its first
// problem.
enum class State { AwaitThen, Then, Else };

bool valid_name(const std::string &name)
{
	if (name.empty() || !emu::shell::is_name_start(name[0])) {
		return false;
	}

	for (const char c : name) {
		if (!emu::shell::is_name_char(c)) {
			return false;
		}
	}

	return true;
}

// A word whose value is fixed text: no variable in it.
bool literal(const Word &w)
{
	for (const auto &p : w.pieces) {
		if (p.kind == PieceKind::Variable || p.kind == PieceKind::QuotedVariable) {
			return false;
		}
	}

	return true;
}

// Joins the pieces whatever their kind, so the result is the word's real value only when literal()
// holds; callers test that first.
std::string text(const Word &w)
{
	std::string s;

	for (const auto &p : w.pieces) {
		s += p.text;
	}

	return s;
}

class Linter
{
public:
	explicit Linter(std::vector<LintIssue> &issues) : _issues(issues) {}

	void line(int number, const std::string &raw)
	{
		_line = number;
		std::string content = raw;

		// The shell drops a final carriage return, but only of a line that
		// fits its buffer.
		if (raw.size() > emu::shell::MAX_LINE) {
			// A refused line is not tokenized, so a `then` or `fi` on it leaves the blocks as they
			// were and later lines may report consequences.
			issue("line longer than " + std::to_string(emu::shell::MAX_LINE) + " characters");
			return;
		}

		if (!content.empty() && content.back() == '\r') {
			content.pop_back();
		}

		std::vector<Token> tokens;
		std::string problem;

		if (!emu::shell::tokenize(content, tokens, problem)) {
			issue(problem);
			return;
		}

		process(tokens, 0);
	}

	void end()
	{
		// Gives one issue however many blocks are open, with the number of the last line read.
		if (!_blocks.empty()) {
			issue("'if' without 'fi'");
		}
	}

private:
	void issue(const std::string &message) { _issues.push_back(LintIssue{_line, message}); }

	// Handles the tokens from first on. After `then` or `else` it calls itself for the rest of the
	// line, so "then echo inline" is checked like two lines.
	void process(const std::vector<Token> &tokens, size_t first)
	{
		// Returns before the check for a missing `then`, so a blank line between `if` and `then`
		// is accepted.
		if (first >= tokens.size()) {
			return;
		}

		const std::string keyword = tokens[first].kind == TokenKind::Word ? tokens[first].word.bare() : "";

		if (keyword == "if") {
			// Pushed before the command is checked, so a faulty `if` line still pairs with its
			// `then` and `fi`.
			_blocks.push_back(State::AwaitThen);

			if (first + 1 >= tokens.size()) {
				issue("'if' without a command");
				return;
			}

			command(tokens, first + 1);
			return;
		}

		if (keyword == "then" || keyword == "else") {
			// `else` is accepted only from Then, which also refuses a second `else` in the same
			// block.
			const State from = keyword == "then" ? State::AwaitThen : State::Then;

			if (_blocks.empty() || _blocks.back() != from) {
				issue(keyword == "then" ? "'then' without 'if'" : "'else' without 'then'");
				return;
			}

			_blocks.back() = keyword == "then" ? State::Then : State::Else;
			process(tokens, first + 1);
			return;
		}

		if (keyword == "fi") {
			if (_blocks.empty() || _blocks.back() == State::AwaitThen) {
				issue("'fi' without 'then'");
				return;
			}

			// Closed even when text follows, so that the extra text does not also cause a missing
			// `fi` at the end.
			_blocks.pop_back();

			if (first + 1 < tokens.size()) {
				issue("text after 'fi'");
			}

			return;
		}

		if (!_blocks.empty() && _blocks.back() == State::AwaitThen) {
			issue("'then' expected");
			return;
		}

		command(tokens, first);
	}

	// One command: operators first, then the shell's own commands.
	void command(const std::vector<Token> &tokens, size_t first)
	{
		// Words without redirections and their files: "echo a > x" leaves "echo" and "a". The
		// pointers refer to the caller's tokens.
		std::vector<const Word *> words;
		bool expect_target = false;
		bool background = false;

		for (size_t i = first; i < tokens.size(); i++) {
			const Token &t = tokens[i];

			if (background) {
				issue("'&' must end the line");
				return;
			}

			if (t.kind == TokenKind::Background) {
				background = true;

			} else if (t.kind == TokenKind::Word) {
				if (!expect_target) {
					words.push_back(&t.word);
				}

				expect_target = false;

			} else {
				if (expect_target) {
					issue("missing file after '>'");
					return;
				}

				expect_target = true;
			}
		}

		if (expect_target) {
			issue("missing file after '>'");
			return;
		}

		if (words.empty()) {
			issue("missing command");
			return;
		}

		if (!literal(*words[0])) {
			return;   // the command name comes from a variable
		}

		const std::string name = text(*words[0]);
		const size_t argc = words.size();

		if (name == "[") {
			if (argc < 2 || !literal(*words.back()) || text(*words.back()) != "]") {
				issue("'[' without ']'");
				return;
			}

			test_expression(std::vector<const Word *>(words.begin() + 1, words.end() - 1));

		} else if (name == "test") {
			test_expression(std::vector<const Word *>(words.begin() + 1, words.end()));

		} else if (name == "set") {
			// A bare `set` is accepted, and a name that comes from a variable cannot be judged
			// here.
			if (argc == 1 || !literal(*words[1])) {
				return;
			}

			const std::string arg = text(*words[1]);

			// A lone "-" or "+" is no option and falls through to the name check, which refuses
			// it, as it does an empty word.
			if ((arg[0] == '-' || arg[0] == '+') && arg.size() > 1) {
				if (arg.substr(1) != "e" || argc != 2) {
					issue("set: only 'set -e' and 'set +e' are options");
				}

			} else if (!valid_name(arg)) {
				issue("set: bad variable name '" + arg + "'");
			}

		} else if (name == "unset") {
			if (argc < 2) {
				issue("unset: no name");
			}

		} else if (name == "." || name == "source" || name == "sh") {
			if (argc != 2) {
				issue(name + ": exactly one file expected");
			}

		} else if (name == "exit") {
			if (argc > 2) {
				issue("exit: at most one status");
			}
		}
	}

	// The test language of `[`: every word is one operand; primaries
	// "A = B", "A != B", "-b/-f/-d/-e PATH" or "A", joined by "-o".
	void test_expression(const std::vector<const Word *> &args)
	{
		size_t pos = 0;

		// Gives an empty string past the end or for a word with a variable, so such a word counts
		// as an operand and never as an operator.
		auto op = [&](size_t i) { return i < args.size() && literal(*args[i]) ? text(*args[i]) : std::string(); };

		for (;;) {
			if (pos >= args.size()) {
				issue("[: missing argument");
				return;
			}

			const std::string first = op(pos);

			// Tested first, so an operator in second place turns even "!" or "-f" before it into
			// an operand. For "$A = yes -o $B != no", pos goes from 0 to 3, passes "-o" to 4 and
			// ends at 7.
			if (pos + 1 < args.size() && (op(pos + 1) == "=" || op(pos + 1) == "!=")) {
				if (pos + 2 >= args.size()) {
					issue("[: missing argument after '" + op(pos + 1) + "'");
					return;
				}

				pos += 3;

			} else if (first == "!" || first == "-a") {
				issue("[: '" + first + "' is not part of the language");
				return;

			} else if (first == "-b" || first == "-f" || first == "-d" || first == "-e") {
				if (pos + 1 >= args.size()) {
					issue("[: missing argument after '" + first + "'");
					return;
				}

				pos += 2;

			} else {
				pos += 1;
			}

			// The only way out without an issue: the words must end right after a primary. A
			// trailing "-o" goes round once more and is reported as a missing argument.
			if (pos >= args.size()) {
				return;
			}

			const std::string join = op(pos);

			if (join == "-a") {
				issue("[: '-a' is not part of the language");
				return;
			}

			if (join != "-o") {
				issue("[: unexpected argument '" + join + "'");
				return;
			}

			pos++;
		}
	}

	std::vector<LintIssue> &_issues;
	// Innermost block last; only that one can be changed or closed.
	std::vector<State> _blocks;
	int _line{0};
};

} // namespace

// Issues come back in line order. Empty text has no lines and gives none, and a final newline does
// not start another line.
std::vector<LintIssue> lint_script(const std::string &text)
{
	std::vector<LintIssue> issues;
	Linter linter(issues);
	size_t start = 0;
	int number = 0;

	while (start < text.size()) {
		size_t end = text.find('\n', start);

		if (end == std::string::npos) {
			end = text.size();
		}

		linter.line(++number, text.substr(start, end - start));
		start = end + 1;
	}

	linter.end();
	return issues;
}

} // namespace romfs
