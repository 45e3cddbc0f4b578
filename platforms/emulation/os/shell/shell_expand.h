#pragma once

// Turns words into arguments with the context's variables.

#include <string>
#include <vector>

#include "shell_context.h"
#include "shell_lexer.h"

namespace emu::shell
{

// Appends the arguments of `word`. With `split`, the values of unquoted
// variables are split at blanks and a word that expands to nothing unquoted
// gives no argument. Without it the word is exactly one argument.
void expand_word(const Word &word, const Context &ctx, bool split, std::vector<std::string> &args);

} // namespace emu::shell
