#pragma once

// Named performance counters: event counts, elapsed-time statistics of a code
// section and interval statistics of a recurring event. Every counter is kept
// in one process-wide list so that a status command or the logger can print
// or reset all of them. Every call accepts a null counter and ignores it.
//
// Updates take no lock: a counter belongs to one thread. Only allocation,
// freeing, iteration and perf_reset_all take the list mutex.

#include <stdint.h>

#include <drivers/drv_hrt.h>

#ifdef __cplusplus
extern "C" {
#endif

enum perf_counter_type {
	PC_COUNT = 0,     // counts events
	PC_ELAPSED = 1,   // measures the time spent between begin and end
	PC_INTERVAL = 2,  // measures the time between events
};

struct perf_ctr_header;
typedef struct perf_ctr_header *perf_counter_t;

// A zeroed counter of the type, in the list; null for an unknown type or when
// out of memory. The name is not copied: it must outlive the counter.
perf_counter_t perf_alloc(enum perf_counter_type type, const char *name);

// Removes the counter from the list and frees it.
void perf_free(perf_counter_t handle);

// PC_COUNT: one more event; PC_INTERVAL: an event now; PC_ELAPSED: nothing.
void perf_count(perf_counter_t handle);

// PC_ELAPSED: starts a measurement now.
void perf_begin(perf_counter_t handle);

// PC_ELAPSED: ends the running measurement (if one was begun) and records it.
void perf_end(perf_counter_t handle);

// PC_ELAPSED: drops the running measurement.
void perf_cancel(perf_counter_t handle);

// PC_ELAPSED: records one measurement of elapsed microseconds (negative values are ignored).
void perf_set_elapsed(perf_counter_t handle, int64_t elapsed);

// PC_INTERVAL: records an event at the given time.
void perf_count_interval(perf_counter_t handle, hrt_abstime now);

// Sets every statistic of the counter to zero.
void perf_reset(perf_counter_t handle);

// Number of events recorded (0 for a null counter).
uint64_t perf_event_count(perf_counter_t handle);

// Prints the counter's line at info level.
void perf_print_counter(perf_counter_t handle);

// Writes the counter's line without a new line into buffer (always
// terminated); returns the number of characters written.
int perf_print_counter_buffer(char *buffer, int length, perf_counter_t handle);

// Calls cb for every counter, newest first, with the list locked.
void perf_iterate_all(void (*cb)(perf_counter_t handle, void *user), void *user);

// Resets every counter and the timer's latency histogram.
void perf_reset_all(void);

#ifdef __cplusplus
}
#endif
