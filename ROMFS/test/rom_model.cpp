// The staged ROM and the parameter metadata as the tests see them.
#include "rom_model.h"

#include "json_lite.h"
#include "shell_lexer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace romfs
{

namespace fs = std::filesystem;

// Turns the ROM's scripts and the build's parameter metadata into tables that tests can search.
// read_scripts() loads each file with read_file(), and split_commands() tokenizes it line by line,
// with to_arg() flattening each word; airframe_table() then works on the commands of one such
// script. read_parameters() takes a separate path through parse_json(). No state is kept between
// calls.
std::string Command::joined() const
{
	std::string s;

	for (const Arg &a : args) {
		s += (s.empty() ? "" : " ") + a.text;
	}

	return s;
}

bool read_file(const std::string &path, std::string &out)
{
	std::ifstream in(path, std::ios::binary);

	// On failure `out` stays as it was; an empty file is a success with empty text.
	if (!in) {
		return false;
	}

	std::stringstream ss;
	ss << in.rdbuf();
	out = ss.str();
	return true;
}

namespace
{

Arg to_arg(const emu::shell::Word &w)
{
	// A word starts as literal and one variable piece ends that: ${R}etc keeps its spelling but is
	// not literal.
	Arg a{"", true};

	for (const auto &p : w.pieces) {
		if (p.kind == emu::shell::PieceKind::Variable || p.kind == emu::shell::PieceKind::QuotedVariable) {
			a.text += "${" + p.text + "}";
			a.literal = false;

		} else {
			a.text += p.text;
		}
	}

	return a;
}

void split_commands(Script &s)
{
	std::istringstream in(s.text);
	std::string line;
	int number = 0;

	while (std::getline(in, line)) {
		// Counted before any line is skipped, so Command::line matches the file.
		number++;
		std::vector<emu::shell::Token> tokens;
		std::string error;

		if (!emu::shell::tokenize(line, tokens, error)) {
			// Only this line is dropped; the lines around it still give commands.
			continue;
		}

		size_t first = 0;

		// Strips leading keywords so that "if param compare X 1" is stored as the param command. A
		// line holding just "then" or "else" ends up without words and is dropped below.
		while (first < tokens.size() && tokens[first].kind == emu::shell::TokenKind::Word) {
			const std::string k = tokens[first].word.bare();

			if (k == "if" || k == "then" || k == "else") {
				first++;

			} else {
				break;
			}
		}

		Command c{s.path, number, {}};
		bool redirect = false;

		for (size_t i = first; i < tokens.size(); i++) {
			const auto &t = tokens[i];

			if (t.kind != emu::shell::TokenKind::Word) {
				// Any operator except the background sign marks the next word as a file to leave
				// out.
				redirect = t.kind != emu::shell::TokenKind::Background;
				continue;
			}

			if (redirect) {
				redirect = false;   // the file of a redirection is no argument
				continue;
			}

			c.args.push_back(to_arg(t.word));
		}

		if (!c.args.empty() && !(c.args.size() == 1 && c.args[0].text == "fi" && c.args[0].literal)) {
			s.commands.push_back(c);
		}
	}
}

} // namespace

std::vector<Script> read_scripts(const std::string &root)
{
	std::vector<Script> scripts;
	const fs::path base(root);

	// Throws if init.d does not exist.
	for (const auto &e : fs::recursive_directory_iterator(base / "init.d")) {
		if (!e.is_regular_file()) {
			continue;
		}

		Script s;
		s.path = fs::relative(e.path(), base).generic_string();
		read_file(e.path().string(), s.text);
		split_commands(s);
		scripts.push_back(std::move(s));
	}

	// Directory order is unspecified; sorting makes the result repeatable.
	std::sort(scripts.begin(), scripts.end(), [](const Script &a, const Script &b) { return a.path < b.path; });
	return scripts;
}

std::map<long, std::string> airframe_table(const Script &autostart, std::vector<long> &duplicates)
{
	std::map<long, std::string> table;
	long pending = -1;

	for (const Command &c : autostart.commands) {
		const auto &a = c.args;

		if (a.size() == 4 && a[0].text == "param" && a[1].text == "compare" && a[2].text == "SYS_AUTOSTART") {
			// Text that is no number gives 0, which the test for pending > 0 then rejects, as it
			// does a comparison with 0.
			pending = strtol(a[3].text.c_str(), nullptr, 10);

		} else if (pending > 0 && a.size() == 3 && a[0].text == "set" && a[1].text == "AIRFRAME") {
			if (table.count(pending) != 0) {
				duplicates.push_back(pending);
			}

			// For a repeated id the later file name wins.
			table[pending] = a[2].text;
			pending = -1;

		} else {
			// Any other command between the two breaks the pair. "then" and "fi" do not, since
			// they never become commands.
			pending = -1;
		}
	}

	return table;
}

bool read_parameters(const std::string &path, std::map<std::string, ParamInfo> &out, std::string &error)
{
	std::string text;

	if (!read_file(path, text)) {
		error = path + ": cannot read";
		return false;
	}

	JsonValue doc;

	if (!parse_json(text, doc, error)) {
		return false;
	}

	const JsonValue *params = doc.get("parameters");

	if (params == nullptr || params->kind != JsonValue::Kind::Array) {
		error = "no parameter list";
		return false;
	}

	for (const JsonValue &p : params->array) {
		const JsonValue *name = p.get("name");
		const JsonValue *type = p.get("type");
		const JsonValue *def = p.get("default");

		if (name == nullptr || type == nullptr || def == nullptr || def->kind != JsonValue::Kind::Number) {
			error = "a parameter without name, type or default";
			return false;
		}

		// Types other than "Float" count as integer. The limits stay 0.0 with their flags false
		// until found below, so has_min and has_max must be checked before min and max are used.
		ParamInfo info{type->string == "Float", def->number, false, false, 0.0, 0.0};

		if (const JsonValue *v = p.get("min")) {
			info.has_min = true;
			info.min = v->number;
		}

		if (const JsonValue *v = p.get("max")) {
			info.has_max = true;
			info.max = v->number;
		}

		out[name->string] = info;
	}

	// An empty list counts as a failure too.
	return !out.empty();
}

std::string staged_rom()
{
	return TAV_ROMFS_STAGING_DIR;
}

std::string parameters_json()
{
	return TAV_PARAMETERS_JSON;
}

} // namespace romfs
