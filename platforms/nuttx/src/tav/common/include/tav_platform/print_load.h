#pragma once

// The "top"-style CPU-load report built from the accounting slots.

#include <nuttx/sched.h>

#include <stdint.h>

struct print_load_s {
	uint64_t total_user_time;
	int running_count;
	int blocked_count;
	uint64_t new_time;
	uint64_t interval_start_time;
	uint64_t last_times[CONFIG_MAX_TASKS];   // each slot's run time at the previous report
	float interval_time_us;
};

// Starts monitoring and opens the first report interval.
void init_print_load(struct print_load_s *s);

// Writes the report one line at a time into buffer (lines have no new line)
// and calls cb(user) after each. Prints nothing when no time has passed
// since the previous report.
void print_load_buffer(char *buffer, int buffer_length, void (*cb)(void *user), void *user, struct print_load_s *s);
