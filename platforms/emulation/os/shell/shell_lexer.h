#pragma once

// Splits one command line into words and operators. Variables are not
// resolved here: a word keeps its literal, quoted and variable pieces so that
// expansion can decide on word splitting later.

#include <string>
#include <vector>

namespace emu::shell
{

enum class PieceKind {
	Literal,        // unquoted text
	Quoted,         // text from quotes (may be empty; makes the word exist)
	Variable,       // unquoted $NAME: its value is split into words
	QuotedVariable  // "$NAME": its value stays one piece
};

struct Piece {
	PieceKind kind;
	std::string text;   // the text, or the variable's name ("?" for $?)
};

struct Word {
	std::vector<Piece> pieces;

	// The word's text when it is plain unquoted text (keywords, operators of
	// `[`), else an empty string.
	std::string bare() const;
};

enum class TokenKind {
	Word,
	Background,     // &
	RedirectOut,    // >
	RedirectAppend  // >>
};

struct Token {
	TokenKind kind;
	Word word;      // for TokenKind::Word
};

// Tokenises `line`. A `#` at the start of an unquoted word ends the line.
// Returns false with `error` set on an unterminated quote or a bad ${...}.
bool tokenize(const std::string &line, std::vector<Token> &tokens, std::string &error);

bool is_name_start(char c);
bool is_name_char(char c);

} // namespace emu::shell
