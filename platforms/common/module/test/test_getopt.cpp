// Option parsing of module commands: reordering, values, errors.

#include <tav_platform_common/getopt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// An argv of owned strings, null-ended.
struct Args {
	explicit Args(std::vector<std::string> words) : strings(std::move(words))
	{
		for (std::string &s : strings) {
			ptrs.push_back(&s[0]);
		}

		ptrs.push_back(nullptr);
	}

	int argc() const { return static_cast<int>(strings.size()); }
	char **argv() { return ptrs.data(); }

	std::vector<std::string> order() const
	{
		std::vector<std::string> out;

		for (size_t i = 0; i < strings.size(); i++) {
			out.emplace_back(ptrs[i]);
		}

		return out;
	}

	std::vector<std::string> strings;
	std::vector<char *> ptrs;
};

struct Step {
	int result;
	const char *optarg;  // null: not checked
	int optind;
};

} // namespace

TEST(TavGetopt, ReordersOptionsFirstAndWalksThem)
{
	struct Case {
		std::vector<std::string> argv;
		const char *options;
		std::vector<std::string> reordered;
		std::vector<Step> steps;
	} cases[] = {
		// The verb stays where the options end.
		{{"cmd", "start", "-d", "/dev/ttyS1"}, "d:", {"cmd", "-d", "/dev/ttyS1", "start"},
			{{'d', "/dev/ttyS1", 3}, {-1, "/dev/ttyS1", 3}}},
		// No option: the verb is found in optarg.
		{{"cmd", "start"}, "d:", {"cmd", "start"}, {{-1, "start", 1}}},
		// Flags and values in their order, the others in theirs.
		{{"cmd", "start", "-f", "extra", "-b", "3", "-x"}, "b:fx", {"cmd", "-f", "-b", "3", "-x", "start", "extra"},
			{{'f', "-f", 2}, {'b', "3", 4}, {'x', "3", 5}, {-1, "3", 5}}},
		// Unknown letter: '?' at once, nothing reordered.
		{{"cmd", "start", "-q"}, "d:", {"cmd", "start", "-q"}, {{'?', nullptr, 2}}},
		// A value that is missing.
		{{"cmd", "start", "-d"}, "d:", {"cmd", "start", "-d"}, {{'?', nullptr, 2}}},
		// A lone dash is no option letter.
		{{"cmd", "-"}, "d", {"cmd", "-"}, {{'?', nullptr, 2}}},
	};

	for (Case &c : cases) {
		Args args(c.argv);
		int optind = 1;
		const char *optarg = nullptr;

		for (size_t i = 0; i < c.steps.size(); i++) {
			const Step &s = c.steps[i];
			EXPECT_EQ(tav_getopt(args.argc(), args.argv(), c.options, &optind, &optarg), s.result) << c.argv[1] << " step " << i;
			EXPECT_EQ(optind, s.optind) << c.argv[1] << " step " << i;

			if (s.optarg != nullptr) {
				ASSERT_NE(optarg, nullptr);
				EXPECT_STREQ(optarg, s.optarg) << c.argv[1] << " step " << i;
			}
		}

		EXPECT_EQ(args.order(), c.reordered) << c.argv[1];
	}
}

TEST(TavGetopt, NullEntryEndsTheArguments)
{
	Args args({"cmd", "-a", "-b", "x"});
	args.ptrs[2] = nullptr;  // the vector ends after "-a"
	int optind = 1;
	const char *optarg = nullptr;
	EXPECT_EQ(tav_getopt(args.argc(), args.argv(), "ab:", &optind, &optarg), 'a');
	EXPECT_EQ(tav_getopt(args.argc(), args.argv(), "ab:", &optind, &optarg), -1);
	EXPECT_EQ(optind, 2);
}

TEST(TavGetopt, WithoutOptionsOnlyTheVerbIsFound)
{
	Args args({"cmd", "status"});
	int optind = 1;
	const char *optarg = nullptr;
	EXPECT_EQ(tav_getopt(args.argc(), args.argv(), nullptr, &optind, &optarg), -1);
	EXPECT_STREQ(optarg, "status");
}
