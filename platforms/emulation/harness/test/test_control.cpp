// The control socket's verb registry: rooms register verbs as the program
// starts and the socket dispatches by the first word.

#include <emulation/control.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::string echo_words(const std::vector<std::string> &w)
{
	std::string out;

	for (size_t i = 1; i < w.size(); i++) {
		out += (i > 1 ? "," : "") + w[i];
	}

	return emu::control::ok(out);
}

std::string echo_line(const std::vector<std::string> &, const std::string &line)
{
	return emu::control::ok("[" + line + "]");
}

// A room's verbs, registered as rooms do.
const emu::control::Verb words_verb("test-words", echo_words);
const emu::control::Verb line_verb("test-line", echo_line);

} // namespace

TEST(ControlVerbs, RequestsGoToTheirVerbsHandler)
{
	EXPECT_EQ(emu::control::handle("test-words a  b c"), "ok a,b,c");
	EXPECT_EQ(emu::control::handle("test-line keep  these   spaces"), "ok [test-line keep  these   spaces]");
	EXPECT_EQ(emu::control::handle("test-wordsx"), "err unknown request");
	EXPECT_EQ(emu::control::handle(""), "err empty request");
}

TEST(ControlVerbs, AVerbAddedAgainReplacesTheHandler)
{
	emu::control::add_handler("test-again", echo_words);
	emu::control::add_handler("test-again", echo_line);
	EXPECT_EQ(emu::control::handle("test-again x"), "ok [test-again x]");
}

// Each room's verbs are in every board: a malformed request gets the verb's
// own usage, not "unknown request".
TEST(ControlVerbs, EveryRoomsVerbsAreRegistered)
{
	const struct {
		const char *request;
		const char *usage;
	} rows[] = {
		{"time bogus", "err usage: time"},
		{"tasks bogus", "err usage: tasks"},
		{"console bogus", "err usage: console"},
		{"reset bogus", "err usage: reset"},
		{"sd bogus", "err usage: sd"},
		{"flash bogus", "err usage: flash"},
		{"gpio bogus", "err usage: gpio"},
	};

	for (const auto &row : rows) {
		EXPECT_EQ(emu::control::handle(row.request).rfind(row.usage, 0), 0u) << row.request;
	}
}
