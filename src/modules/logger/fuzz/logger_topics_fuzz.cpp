// The logger's topic file parser under arbitrary file text: each line (cut
// where the file reader cuts it) goes through the line parser. Every entry
// it lists must name a topic and an instance that exist, and the list never
// grows past its capacity.

#include "logged_topics.h"
#include "../test/topic_lines.h"

#include <tav_test/fuzz.h>
#include <parameters/param.h>
#include <uORB/uORB.h>

#include <cstring>
#include <string>

namespace
{

using tav_fuzz::check;
using namespace tav::logger;

std::vector<tav_fuzz::Bytes> make_seeds()
{
	std::vector<tav_fuzz::Bytes> seeds;
	std::string all;

	for (const char *line : logger_test::kTopicFileLines) {
		seeds.emplace_back(line, line + strlen(line));
		all += std::string(line) + "\n";
	}

	seeds.emplace_back(all.begin(), all.end());
	return seeds;
}

} // namespace

// Lines of the topic file never ask the bus or the parameters: the target
// runs without either.
extern "C" int orb_exists(const struct orb_metadata *meta, int instance)
{
	(void)meta;
	(void)instance;
	check(false, "a topic file line asked the bus");
	return -1;
}

param_t param_find(const char *name)
{
	(void)name;
	check(false, "a topic file line asked the parameters");
	return PARAM_INVALID;
}

int param_get(param_t param, void *val)
{
	(void)param;
	(void)val;
	return -1;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	LoggedTopics topics;
	char line[LoggedTopics::MAX_LINE_LENGTH + 1];
	size_t len = 0;

	for (size_t i = 0; i <= size; i++) {
		if (i == size || data[i] == '\n' || len == LoggedTopics::MAX_LINE_LENGTH) {
			line[len] = '\0';
			topics.add_topics_from_line(line);
			len = 0;

		} else {
			line[len++] = (char)data[i];
		}
	}

	const auto &subs = topics.subscriptions();
	check(subs.count >= 0 && subs.count <= LoggedTopics::MAX_TOPICS_NUM, "list past its capacity");

	for (int i = 0; i < subs.count; i++) {
		check((int)subs.sub[i].id < ORB_TOPICS_COUNT, "entry of no topic");
		check(subs.sub[i].instance < ORB_MULTI_MAX_INSTANCES, "entry of no instance");
	}

	return 0;
}
