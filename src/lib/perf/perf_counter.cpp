// Performance counters: records, updates, the process-wide list and printing.

#include "perf_counter.h"

#include <tav_platform_common/atomic.h>
#include <tav_platform_common/log.h>

#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

struct perf_ctr_header {
	perf_ctr_header *link;  // next (older) counter in the list
	uint8_t type;           // perf_counter_type
	const char *name;
};

namespace
{

// An event counter may be shared by tasks and interrupts (a library's
// counter of its calls counts every caller): its count changes atomically.
struct perf_ctr_count {
	perf_ctr_header hdr;
	tav::atomic<uint64_t> event_count;
};

struct perf_ctr_elapsed {
	perf_ctr_header hdr;
	uint64_t event_count;
	uint64_t time_start;  // 0 while no measurement runs
	uint64_t time_total;
	uint32_t time_least;  // 0 until the first measurement
	uint32_t time_most;
	float mean;           // seconds
	float M2;             // sum of squared deviations, seconds squared
};

struct perf_ctr_interval {
	perf_ctr_header hdr;
	uint64_t event_count;
	uint64_t time_event;
	uint64_t time_first;
	uint64_t time_last;
	uint32_t time_least;
	uint32_t time_most;
	float mean;
	float M2;
};

// Newest first.
perf_ctr_header *perf_counters = nullptr;
pthread_mutex_t perf_counters_mutex = PTHREAD_MUTEX_INITIALIZER;

perf_ctr_elapsed *as_elapsed(perf_counter_t handle)
{
	return (handle != nullptr && handle->type == PC_ELAPSED) ? reinterpret_cast<perf_ctr_elapsed *>(handle) : nullptr;
}

perf_ctr_interval *as_interval(perf_counter_t handle)
{
	return (handle != nullptr && handle->type == PC_INTERVAL) ? reinterpret_cast<perf_ctr_interval *>(handle) : nullptr;
}

perf_ctr_count *as_count(perf_counter_t handle)
{
	return (handle != nullptr && handle->type == PC_COUNT) ? reinterpret_cast<perf_ctr_count *>(handle) : nullptr;
}

uint64_t count_of(const perf_ctr_count *c)
{
	return c->event_count.load();
}

// Standard deviation in microseconds from the running sum of squares. One
// sample gives 0 / 0 (not a number), as the printed statistics show it.
float rms_us(float M2, uint64_t count)
{
	if (count == 0) {
		return 0.f;
	}

	return sqrtf(M2 / static_cast<float>(count - 1)) * 1e6f;
}

// Formats the counter's line without its new line; the buffer form of the
// interval line prints no unit after the average.
int format_counter(char *buffer, size_t length, perf_counter_t handle, bool buffer_form)
{
	switch (handle->type) {
	case PC_COUNT: {
			const perf_ctr_count *c = reinterpret_cast<const perf_ctr_count *>(handle);
			return snprintf(buffer, length, "%s: %" PRIu64 " events", handle->name, count_of(c));
		}

	case PC_ELAPSED: {
			const perf_ctr_elapsed *e = reinterpret_cast<const perf_ctr_elapsed *>(handle);
			const float avg = (e->event_count == 0) ? 0.f : static_cast<float>(e->time_total) / static_cast<float>(e->event_count);
			return snprintf(buffer, length,
					"%s: %" PRIu64 " events, %" PRIu64 "us elapsed, %.2fus avg, min %" PRIu32 "us max %" PRIu32 "us %5.3fus rms",
					handle->name, e->event_count, e->time_total, static_cast<double>(avg),
					e->time_least, e->time_most, static_cast<double>(rms_us(e->M2, e->event_count)));
		}

	case PC_INTERVAL: {
			const perf_ctr_interval *i = reinterpret_cast<const perf_ctr_interval *>(handle);
			const float avg = (i->event_count == 0) ? 0.f
					  : static_cast<float>(i->time_last - i->time_first) / static_cast<float>(i->event_count);
			const char *fmt = buffer_form
					  ? "%s: %" PRIu64 " events, %.2f avg, min %" PRIu32 "us max %" PRIu32 "us %5.3fus rms"
					  : "%s: %" PRIu64 " events, %.2fus avg, min %" PRIu32 "us max %" PRIu32 "us %5.3fus rms";
			return snprintf(buffer, length, fmt, handle->name, i->event_count, static_cast<double>(avg),
					i->time_least, i->time_most, static_cast<double>(rms_us(i->M2, i->event_count)));
		}

	default:
		break;
	}

	if (length > 0) {
		buffer[0] = '\0';
	}

	return 0;
}

void reset_counter(perf_counter_t handle)
{
	switch (handle->type) {
	case PC_COUNT:
		reinterpret_cast<perf_ctr_count *>(handle)->event_count.store(0);
		break;

	case PC_ELAPSED: {
			perf_ctr_elapsed *e = reinterpret_cast<perf_ctr_elapsed *>(handle);
			e->event_count = 0;
			e->time_start = 0;
			e->time_total = 0;
			e->time_least = 0;
			e->time_most = 0;
			e->mean = 0.f;
			e->M2 = 0.f;
			break;
		}

	case PC_INTERVAL: {
			perf_ctr_interval *i = reinterpret_cast<perf_ctr_interval *>(handle);
			i->event_count = 0;
			i->time_event = 0;
			i->time_first = 0;
			i->time_last = 0;
			i->time_least = 0;
			i->time_most = 0;
			i->mean = 0.f;
			i->M2 = 0.f;
			break;
		}

	default:
		break;
	}
}

} // namespace

extern "C" {

perf_counter_t perf_alloc(enum perf_counter_type type, const char *name)
{
	size_t size;

	switch (type) {
	case PC_COUNT:
		size = sizeof(perf_ctr_count);
		break;

	case PC_ELAPSED:
		size = sizeof(perf_ctr_elapsed);
		break;

	case PC_INTERVAL:
		size = sizeof(perf_ctr_interval);
		break;

	default:
		return nullptr;
	}

	void *memory = calloc(1, size);

	if (memory == nullptr) {
		return nullptr;
	}

	if (type == PC_COUNT) {
		new (memory) perf_ctr_count{};
	}

	perf_counter_t ctr = static_cast<perf_counter_t>(memory);

	ctr->type = static_cast<uint8_t>(type);
	ctr->name = name;

	pthread_mutex_lock(&perf_counters_mutex);
	ctr->link = perf_counters;
	perf_counters = ctr;
	pthread_mutex_unlock(&perf_counters_mutex);

	return ctr;
}

void perf_free(perf_counter_t handle)
{
	if (handle == nullptr) {
		return;
	}

	pthread_mutex_lock(&perf_counters_mutex);

	for (perf_ctr_header **p = &perf_counters; *p != nullptr; p = &(*p)->link) {
		if (*p == handle) {
			*p = handle->link;
			break;
		}
	}

	pthread_mutex_unlock(&perf_counters_mutex);
	free(handle);
}

void perf_count(perf_counter_t handle)
{
	if (perf_ctr_count *c = as_count(handle)) {
		c->event_count.fetch_add(1);

	} else if (as_interval(handle) != nullptr) {
		perf_count_interval(handle, hrt_absolute_time());
	}
}

void perf_begin(perf_counter_t handle)
{
	if (perf_ctr_elapsed *e = as_elapsed(handle)) {
		e->time_start = hrt_absolute_time();
	}
}

void perf_end(perf_counter_t handle)
{
	perf_ctr_elapsed *e = as_elapsed(handle);

	if (e != nullptr && e->time_start != 0) {
		perf_set_elapsed(handle, static_cast<int64_t>(hrt_absolute_time() - e->time_start));
	}
}

void perf_cancel(perf_counter_t handle)
{
	if (perf_ctr_elapsed *e = as_elapsed(handle)) {
		e->time_start = 0;
	}
}

void perf_set_elapsed(perf_counter_t handle, int64_t elapsed)
{
	perf_ctr_elapsed *e = as_elapsed(handle);

	if (e == nullptr || elapsed < 0) {
		return;
	}

	const uint32_t us = static_cast<uint32_t>(elapsed);
	e->event_count++;
	e->time_total += static_cast<uint64_t>(elapsed);

	if (e->time_least > us || e->time_least == 0) {
		e->time_least = us;
	}

	if (e->time_most < us) {
		e->time_most = us;
	}

	// Welford's running mean and sum of squared deviations.
	const float x = static_cast<float>(elapsed) * 1e-6f;
	const float d = x - e->mean;
	e->mean += d / static_cast<float>(e->event_count);
	e->M2 += d * (x - e->mean);
	e->time_start = 0;
}

void perf_count_interval(perf_counter_t handle, hrt_abstime now)
{
	perf_ctr_interval *i = as_interval(handle);

	if (i == nullptr) {
		return;
	}

	switch (i->event_count) {
	case 0:
		i->time_first = now;
		break;

	case 1: {
			const uint32_t interval = static_cast<uint32_t>(now - i->time_last);
			i->time_least = interval;
			i->time_most = interval;
			i->mean = static_cast<float>(interval) * 1e-6f;
			i->M2 = 0.f;
			break;
		}

	default: {
			const uint32_t interval = static_cast<uint32_t>(now - i->time_last);

			if (interval < i->time_least) {
				i->time_least = interval;
			}

			if (interval > i->time_most) {
				i->time_most = interval;
			}

			// The mean averages the intervals between the events seen so far.
			const float x = static_cast<float>(interval) * 1e-6f;
			const float d = x - i->mean;
			i->mean += d / static_cast<float>(i->event_count);
			i->M2 += d * (x - i->mean);
			break;
		}
	}

	i->time_last = now;
	i->event_count++;
}

void perf_reset(perf_counter_t handle)
{
	if (handle != nullptr) {
		reset_counter(handle);
	}
}

uint64_t perf_event_count(perf_counter_t handle)
{
	if (handle == nullptr) {
		return 0;
	}

	switch (handle->type) {
	case PC_COUNT:
		return count_of(reinterpret_cast<perf_ctr_count *>(handle));

	case PC_ELAPSED:
		return reinterpret_cast<perf_ctr_elapsed *>(handle)->event_count;

	case PC_INTERVAL:
		return reinterpret_cast<perf_ctr_interval *>(handle)->event_count;

	default:
		return 0;
	}
}

void perf_print_counter(perf_counter_t handle)
{
	if (handle == nullptr) {
		return;
	}

	// The log keeps at most one line's worth; a cut line keeps its new line.
	char line[160];

	if (format_counter(line, sizeof(line), handle, false) > 0) {
		tav_log_raw(TAV_LOG_LEVEL_INFO, "%s\n", line);
	}
}

int perf_print_counter_buffer(char *buffer, int length, perf_counter_t handle)
{
	if (buffer == nullptr || length <= 0) {
		return 0;
	}

	buffer[0] = '\0';

	if (handle == nullptr) {
		return 0;
	}

	const int n = format_counter(buffer, static_cast<size_t>(length), handle, true);
	buffer[length - 1] = '\0';

	if (n < 0) {
		return 0;
	}

	return (n < length) ? n : length - 1;
}

void perf_iterate_all(void (*cb)(perf_counter_t handle, void *user), void *user)
{
	if (cb == nullptr) {
		return;
	}

	pthread_mutex_lock(&perf_counters_mutex);

	for (perf_ctr_header *h = perf_counters; h != nullptr; h = h->link) {
		cb(h, user);
	}

	pthread_mutex_unlock(&perf_counters_mutex);
}

void perf_reset_all(void)
{
	pthread_mutex_lock(&perf_counters_mutex);

	for (perf_ctr_header *h = perf_counters; h != nullptr; h = h->link) {
		reset_counter(h);
	}

	pthread_mutex_unlock(&perf_counters_mutex);
	hrt_latency_reset();
}

} // extern "C"
