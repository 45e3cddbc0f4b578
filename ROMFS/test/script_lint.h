#pragma once

// Static check of a start-up script against the language of the board's
// shell. Every line is read as the shell reads it (its line limit and its
// tokenizer), including lines in branches that a particular boot would skip,
// and the structure is checked with the interpreter's rules: `if` with a
// command, `then` right after it, `else` only after `then`, `fi` alone, no
// block left open at the end. Commands of the shell itself are checked for
// their argument forms (`[ ... ]`, `set`, `unset`, `.`, `sh`, redirections
// and `&`). Nothing is executed.

#include <string>
#include <vector>

namespace romfs
{

struct LintIssue {
	int line;             // 1-based
	std::string message;
};

std::vector<LintIssue> lint_script(const std::string &text);

} // namespace romfs
