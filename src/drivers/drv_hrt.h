#pragma once

// The system clock and timed callouts. One free-running 16-bit hardware timer
// is extended to a 64-bit microsecond count; a list of timed calls runs in its
// compare interrupt. The same interrupt decodes a PPM receiver signal from
// input captures; the RC input driver reads the decoded frame.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Microseconds since the timer was started by hrt_init. Never wraps in practice.
typedef uint64_t hrt_abstime;

// Runs in the timer interrupt when its entry falls due: short, interrupt-safe work only.
typedef void (*hrt_callout)(void *arg);

// One timed call. The client owns it (nothing is allocated here), zero-initialises
// it before first use and cancels it before its memory goes away.
typedef struct hrt_call {
	struct hrt_call *link;  // next entry of the callout queue
	hrt_abstime deadline;   // when it is due; 0 when not queued
	hrt_abstime period;     // repeat interval; 0 for a one-shot call
	hrt_callout callout;    // may be null
	void *arg;
} hrt_call;

// Empties the callout queue, attaches the timer interrupt and starts the timer.
void hrt_init(void);

// The current time. Callable from any context, interrupts included.
hrt_abstime hrt_absolute_time(void);

// Writes the current time into *t as one untorn 64-bit store.
void hrt_store_absolute_time(hrt_abstime *t);

// Time passed since *then. *then is read before the clock, so a stamp written
// concurrently by an interrupt cannot lie ahead of the time it is compared with.
static inline hrt_abstime hrt_elapsed_time(const hrt_abstime *then)
{
	const hrt_abstime start = *then;
	return hrt_absolute_time() - start;
}

// Calls callout(arg) once, delay microseconds from now (at least 50 us ahead).
// Re-arming a queued entry replaces its old deadline.
void hrt_call_after(hrt_call *entry, hrt_abstime delay, hrt_callout callout, void *arg);

// Calls callout(arg) delay microseconds from now, then every interval
// microseconds in phase with the first deadline.
void hrt_call_every(hrt_call *entry, hrt_abstime delay, hrt_abstime interval, hrt_callout callout, void *arg);

// Removes the entry from the queue and zeroes its deadline and period.
// Harmless on an entry that is not queued.
void hrt_cancel(hrt_call *entry);

// Latency of the compare interrupt: counts per bucket of upper bounds in
// microseconds; the last counter takes latencies above the last bound.
#define LATENCY_BUCKET_COUNT 8
extern const uint16_t latency_buckets[LATENCY_BUCKET_COUNT];
extern uint32_t latency_counters[LATENCY_BUCKET_COUNT + 1];

// Clears the latency counters (the performance counters' reset-all calls it).
void hrt_latency_reset(void);

// PPM decoder output, written only by the timer interrupt. Readers judge
// freshness by ppm_last_valid_decode.
#define PPM_MAX_CHANNELS 20
extern uint16_t ppm_buffer[PPM_MAX_CHANNELS];  // channel values (us) of the last accepted frame
extern unsigned ppm_decoded_channels;          // channels of the accepted layout; 0 = no valid signal
extern uint16_t ppm_frame_length;              // us from one frame start to the next
extern hrt_abstime ppm_last_valid_decode;      // time of the last accepted frame

#ifdef __cplusplus
}
#endif
