// Variable expansion and word splitting.
#include "shell_expand.h"

namespace emu::shell
{

// Adjacent pieces join into one argument; only blanks inside an unquoted variable's value end it.
// With V holding "x y", the word a${V}b gives "ax" and "yb".
void expand_word(const Word &word, const Context &ctx, bool split, std::vector<std::string> &args)
{
	std::string current;
	bool exists = false;   // the current argument exists even if empty

	for (const Piece &piece : word.pieces) {
		switch (piece.kind) {
		case PieceKind::Literal:
			current += piece.text;
			exists = exists || !piece.text.empty();
			break;

		case PieceKind::Quoted:
			current += piece.text;
			exists = true;
			// Quotes make the argument exist even when it is empty, so "" still counts as one.
			break;

		case PieceKind::QuotedVariable:
			current += ctx.get(piece.text);
			exists = true;
			break;

		case PieceKind::Variable: {
				const std::string value = ctx.get(piece.text);

				if (!split) {
					current += value;
					break;
				}

				for (const char c : value) {
					if (c == ' ' || c == '\t' || c == '\n') {
						if (exists) {
							args.push_back(current);
							current.clear();
							exists = false;
						}

					} else {
						current += c;
						exists = true;
					}
				}

				break;
			}
		}
	}

	// Without `split` exactly one argument is appended, possibly empty; callers index the result
	// relying on that.
	if (exists || !split) {
		args.push_back(current);
	}
}

} // namespace emu::shell
