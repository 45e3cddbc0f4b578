// The log download's list-file line parser under arbitrary text: a line that
// is taken gives a path inside the log directory that fits the buffer, with
// no ".." or "." component and no control character.

#include "mavlink_log_list.h"

#include <tav_test/fuzz.h>

#include <cstring>
#include <string>

namespace
{

using tav_fuzz::check;

std::vector<tav_fuzz::Bytes> make_seeds()
{
	const char *lines[] = {
		"1700000000 1000 /fs/microsd/log/sess001/log004.ulg",
		"86640 7 /fs/microsd/log/2023-11-14/10_00_00.ulg",
		"1 2 /fs/microsd/log/../secret.txt",
		"1 2 /fs/microsd/log/./x.ulg",
		"1 2 /fs/microsd/secret.txt",
	};
	std::vector<tav_fuzz::Bytes> seeds;

	for (const char *line : lines) {
		seeds.emplace_back(line, line + strlen(line));
	}

	return seeds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string line(reinterpret_cast<const char *>(data), size);
	char path[128];
	uint32_t date = 0;
	uint32_t log_size = 0;

	if (!log_list::parse_line(line.c_str(), date, log_size, path, sizeof(path))) {
		return 0;
	}

	const size_t len = strnlen(path, sizeof(path));
	check(len < sizeof(path), "path past its buffer");
	check(strncmp(path, "/fs/microsd/log/", 16) == 0, "path outside the log directory");
	const std::string p = std::string(path) + "/";
	check(p.find("/../") == std::string::npos && p.find("/./") == std::string::npos && p.find("//") == std::string::npos,
	      "path with a step out");

	for (size_t i = 0; i < len; i++) {
		check((unsigned char)path[i] >= 0x20 && path[i] != 0x7f, "control character in the path");
	}

	return 0;
}
