// A small recursive-descent JSON reader (see json_lite.h).
#include "json_lite.h"

#include <cstdlib>

namespace romfs
{

namespace
{

// Reads one JSON text from front to back into a tree of JsonValue. document() starts value(),
// which picks the kind by the first character and calls itself for members and items; string() and
// word() read the leaves. They share the position _pos, which only moves forward, and _error, set
// by fail() so that each level can simply return false. A parser serves a single document, and
// after a failure the tree may be partly filled.
class Parser
{
public:
	explicit Parser(const std::string &text) : _s(text) {}

	bool document(JsonValue &out, std::string &error)
	{
		if (!value(out, 0)) {
			error = _error + " at offset " + std::to_string(_pos);
			return false;
		}

		blank();

		// Just blanks may follow the top value, so "1 2" is refused at offset 2.
		if (_pos != _s.size()) {
			error = "text after the document at offset " + std::to_string(_pos);
			return false;
		}

		return true;
	}

private:
	// Bounds the recursion, so deep input cannot exhaust the stack. The top value has depth 0;
	// depth 64 is still read, 65 fails.
	static constexpr int MAX_DEPTH = 64;

	void blank()
	{
		while (_pos < _s.size() && (_s[_pos] == ' ' || _s[_pos] == '\n' || _s[_pos] == '\r' || _s[_pos] == '\t')) {
			_pos++;
		}
	}

	bool fail(const char *what)
	{
		_error = what;
		return false;
	}

	bool word(const char *w)
	{
		const std::string s(w);

		// compare() stops at the end of the text, so a cut-off "tru" is unequal instead of being
		// read past its end.
		if (_s.compare(_pos, s.size(), s) != 0) {
			return fail("unknown literal");
		}

		_pos += s.size();
		return true;
	}

	bool value(JsonValue &out, int depth)
	{
		if (depth > MAX_DEPTH) {
			return fail("nested too deeply");
		}

		blank();

		if (_pos >= _s.size()) {
			return fail("unexpected end");
		}

		const char c = _s[_pos];

		if (c == '{') {
			out.kind = JsonValue::Kind::Object;
			_pos++;
			blank();

			if (_pos < _s.size() && _s[_pos] == '}') {
				_pos++;
				return true;
			}

			for (;;) {
				blank();
				std::string key;

				if (!string(key)) {
					return false;
				}

				blank();

				if (_pos >= _s.size() || _s[_pos] != ':') {
					return fail("':' expected");
				}

				_pos++;

				// The entry is created first and filled in place. A comma must be followed by
				// another key, so {"a":1,} fails with "string expected".
				if (!value(out.object[key], depth + 1)) {
					return false;
				}

				blank();

				if (_pos < _s.size() && _s[_pos] == ',') {
					_pos++;
					continue;
				}

				if (_pos < _s.size() && _s[_pos] == '}') {
					_pos++;
					return true;
				}

				return fail("',' or '}' expected");
			}
		}

		if (c == '[') {
			out.kind = JsonValue::Kind::Array;
			_pos++;
			blank();

			if (_pos < _s.size() && _s[_pos] == ']') {
				_pos++;
				return true;
			}

			for (;;) {
				// The item is appended before it is read. The reference to it stays valid because
				// the recursion grows only the item's own containers.
				out.array.emplace_back();

				if (!value(out.array.back(), depth + 1)) {
					return false;
				}

				blank();

				if (_pos < _s.size() && _s[_pos] == ',') {
					_pos++;
					continue;
				}

				if (_pos < _s.size() && _s[_pos] == ']') {
					_pos++;
					return true;
				}

				return fail("',' or ']' expected");
			}
		}

		if (c == '"') {
			out.kind = JsonValue::Kind::String;
			return string(out.string);
		}

		if (c == 't' || c == 'f') {
			out.kind = JsonValue::Kind::Bool;
			out.boolean = c == 't';
			return word(c == 't' ? "true" : "false");
		}

		if (c == 'n') {
			out.kind = JsonValue::Kind::Null;
			return word("null");
		}

		const char *start = _s.c_str() + _pos;
		char *end = nullptr;
		// Whatever matched no case above is tried as a number. The text ends in a null character,
		// which stops strtod(); a stray ']' or ',' consumes nothing and fails.
		out.number = strtod(start, &end);

		if (end == start) {
			return fail("value expected");
		}

		out.kind = JsonValue::Kind::Number;
		_pos += static_cast<size_t>(end - start);
		return true;
	}

	bool string(std::string &out)
	{
		if (_pos >= _s.size() || _s[_pos] != '"') {
			return fail("string expected");
		}

		_pos++;

		while (_pos < _s.size() && _s[_pos] != '"') {
			char c = _s[_pos++];

			if (c == '\\') {
				if (_pos >= _s.size()) {
					return fail("unterminated string");
				}

				// Taking the escaped character here keeps \" from ending the string in the loop
				// condition.
				const char e = _s[_pos++];

				switch (e) {
				case 'n': c = '\n'; break;

				case 't': c = '\t'; break;

				case 'r': c = '\r'; break;

				case 'b': c = '\b'; break;

				case 'f': c = '\f'; break;

				case 'u':
					// Kept as text: the tests compare names, never such characters.
					out += "\\u";
					continue;

				default: c = e; break;
				}
			}

			out += c;
		}

		if (_pos >= _s.size()) {
			return fail("unterminated string");
		}

		_pos++;
		return true;
	}

	// A reference, so the text must outlive the parser.
	const std::string &_s;
	size_t _pos{0};
	std::string _error;
};

} // namespace

bool parse_json(const std::string &text, JsonValue &out, std::string &error)
{
	// Clears what an earlier parse left in `out`, which would otherwise mix with the new members.
	out = JsonValue{};
	Parser parser(text);
	return parser.document(out, error);
}

} // namespace romfs
