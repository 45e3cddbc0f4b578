#pragma once

// The events of a performance counter found by its name, as its printed
// line "<name>: <events> events..." gives them (0 when there is no such counter).

#include <perf/perf_counter.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tav_test
{

inline uint64_t perf_events(const std::string &name)
{
	struct Search {
		std::string prefix;
		uint64_t value;
	} search{name + ": ", 0};

	perf_iterate_all([](perf_counter_t handle, void *user) {
		Search &s = *static_cast<Search *>(user);
		char line[128];
		perf_print_counter_buffer(line, sizeof(line), handle);

		if (strncmp(line, s.prefix.c_str(), s.prefix.size()) == 0) {
			s.value = strtoull(line + s.prefix.size(), nullptr, 10);
		}
	}, &search);
	return search.value;
}

} // namespace tav_test
