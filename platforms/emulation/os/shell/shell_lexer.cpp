// Command-line tokeniser of the shell.
#include "shell_lexer.h"

namespace emu::shell
{

// Cuts one command line into word, redirection and background tokens in a single pass from left to
// right. tokenize empties the caller's vector and hands it to a Lexer, whose run looks at the
// character at _pos and passes quotes and '$' to helpers; on success a helper leaves _pos just
// after the text it used. Text gathers as pieces in _word, and an unquoted blank, an operator or
// the end of the line moves that word to the tokens. Variables keep only their name here, so no
// value is looked up.
bool is_name_start(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c)
{
	return is_name_start(c) || (c >= '0' && c <= '9');
}

// A quoted part anywhere in the word gives an empty result, which is how "fi" in quotes stays
// distinct from the keyword.
std::string Word::bare() const
{
	if (pieces.size() == 1 && pieces[0].kind == PieceKind::Literal) {
		return pieces[0].text;
	}

	return std::string();
}

namespace
{

class Lexer
{
public:
	Lexer(const std::string &line, std::vector<Token> &tokens) : _line(line), _tokens(tokens) {}

	bool run(std::string &error)
	{
		while (_pos < _line.size()) {
			const char c = _line[_pos];

			if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
				end_word();
				_pos++;

			} else if (c == '#' && !_in_word) {
				// Within a word # is plain text: a#b stays one word, while in "a #b" the rest of
				// the line is dropped.
				break;

			} else if (c == '&') {
				end_word();
				_tokens.push_back(Token{TokenKind::Background, Word{}});
				_pos++;

			} else if (c == '>') {
				end_word();
				const bool append = _pos + 1 < _line.size() && _line[_pos + 1] == '>';
				_tokens.push_back(Token{append ? TokenKind::RedirectAppend : TokenKind::RedirectOut, Word{}});
				_pos += append ? 2 : 1;

			} else if (c == '\'') {
				if (!single_quoted(error)) {
					return false;
				}

			} else if (c == '"') {
				if (!double_quoted(error)) {
					return false;
				}

			} else if (c == '$') {
				if (!variable(false, error)) {
					return false;
				}

			} else if (c == '\\' && _pos + 1 < _line.size()) {
				// The escaped character is stored without being examined, so \$A becomes the text
				// $A. A backslash that ends the line has nothing to escape and is kept as text by
				// the last branch.
				add(PieceKind::Literal, std::string(1, _line[_pos + 1]));
				_pos += 2;

			} else {
				add(PieceKind::Literal, std::string(1, c));
				_pos++;
			}
		}

		end_word();
		return true;
	}

private:
	// Appends text to the current word, merging with a piece of the same kind.
	void add(PieceKind kind, const std::string &text)
	{
		_in_word = true;
		std::vector<Piece> &pieces = _word.pieces;
		// Variable pieces stay separate, because $A$B must remain the two names A and B and not
		// become one name AB.
		const bool mergeable = kind == PieceKind::Literal || kind == PieceKind::Quoted;

		if (mergeable && !pieces.empty() && pieces.back().kind == kind) {
			pieces.back().text += text;

		} else {
			pieces.push_back(Piece{kind, text});
		}
	}

	void end_word()
	{
		if (_in_word) {
			_tokens.push_back(Token{TokenKind::Word, _word});
			_word.pieces.clear();
			_in_word = false;
		}
	}

	bool single_quoted(std::string &error)
	{
		const size_t close = _line.find('\'', _pos + 1);

		if (close == std::string::npos) {
			error = "unterminated quote";
			return false;
		}

		add(PieceKind::Quoted, _line.substr(_pos + 1, close - _pos - 1));
		_pos = close + 1;
		return true;
	}

	bool double_quoted(std::string &error)
	{
		_pos++;
		// The empty piece makes "" count as a word even when nothing stands between the quotes.
		add(PieceKind::Quoted, std::string());

		while (_pos < _line.size() && _line[_pos] != '"') {
			const char c = _line[_pos];

			if (c == '$') {
				if (!variable(true, error)) {
					return false;
				}

			} else if (c == '\\' && _pos + 1 < _line.size() &&
				   (_line[_pos + 1] == '"' || _line[_pos + 1] == '\\' || _line[_pos + 1] == '$')) {
				add(PieceKind::Quoted, std::string(1, _line[_pos + 1]));
				_pos += 2;

			} else {
				add(PieceKind::Quoted, std::string(1, c));
				_pos++;
			}
		}

		if (_pos >= _line.size()) {
			error = "unterminated quote";
			return false;
		}

		_pos++;
		return true;
	}

	// At a '$': $NAME, ${NAME}, $?; anything else is a literal '$'.
	bool variable(bool quoted, std::string &error)
	{
		const PieceKind var_kind = quoted ? PieceKind::QuotedVariable : PieceKind::Variable;
		const PieceKind text_kind = quoted ? PieceKind::Quoted : PieceKind::Literal;
		const size_t start = _pos + 1;

		if (start < _line.size() && _line[start] == '{') {
			const size_t close = _line.find('}', start + 1);
			const std::string name = close == std::string::npos ? std::string() :
						 _line.substr(start + 1, close - start - 1);

			if (close == std::string::npos || !valid_name(name)) {
				error = "bad variable reference";
				return false;
			}

			add(var_kind, name);
			_pos = close + 1;

		} else if (start < _line.size() && _line[start] == '?') {
			add(var_kind, "?");
			_pos = start + 1;

		} else if (start < _line.size() && is_name_start(_line[start])) {
			size_t end = start;

			while (end < _line.size() && is_name_char(_line[end])) {
				end++;
			}

			// The name takes as many name characters as it can: $A-x gives the variable A and then
			// the text -x.
			add(var_kind, _line.substr(start, end - start));
			_pos = end;

		} else {
			add(text_kind, "$");
			_pos = start;
		}

		return true;
	}

	static bool valid_name(const std::string &name)
	{
		if (name == "?") {
			return true;
		}

		if (name.empty() || !is_name_start(name[0])) {
			return false;
		}

		for (const char c : name) {
			if (!is_name_char(c)) {
				return false;
			}
		}

		return true;
	}

	const std::string &_line;
	std::vector<Token> &_tokens;
	size_t _pos{0};
	Word _word;
	bool _in_word{false};
};

} // namespace

bool tokenize(const std::string &line, std::vector<Token> &tokens, std::string &error)
{
	// After a failure the tokens found before the error are still in the vector, so a caller must
	// go by the return value.
	tokens.clear();
	Lexer lexer(line, tokens);
	return lexer.run(error);
}

} // namespace emu::shell
