// The high-resolution timer on TIM3: a 1 MHz free-running 16-bit counter
// extended to 64 bits, a sorted callout queue served by compare channel 1,
// and PPM input capture on channel 2 (both edges).

#include <drivers/drv_hrt.h>

#include <tav_arch/chip.h>
#include <tav_arch/stm32_tim.h>

#include "hrt_ppm.h"

const uint16_t latency_buckets[LATENCY_BUCKET_COUNT] = {1, 2, 5, 10, 20, 50, 100, 1000};
uint32_t latency_counters[LATENCY_BUCKET_COUNT + 1];

namespace
{

constexpr uint32_t HRT_TIMER_BASE = STM32_TIM3_BASE;
constexpr int HRT_TIMER_IRQ = STM32_IRQ_TIM3;
constexpr uint32_t HRT_TIMER_PRESCALER = 83;  // 84 MHz timer clock / 84 = 1 MHz
constexpr uint32_t HRT_COUNTER_MASK = 0xffff;
constexpr hrt_abstime HRT_COUNTER_PERIOD = 0x10000;
constexpr uint16_t HRT_FIRST_COMPARE = 1000;

// A compare is never programmed closer than this ahead...
constexpr hrt_abstime HRT_INTERVAL_MIN = 50;
// ...nor farther: one compare interrupt per 50 ms lets every counter wrap be seen.
constexpr hrt_abstime HRT_INTERVAL_MAX = 50000;

// Channel 1 compares (frozen output, no pin); channel 2 captures its own pin
// (TI2, the PPM input) on every edge, unfiltered.
constexpr uint32_t HRT_CCMR1 = GTIM_CCMR1_CC1S_OUTPUT | GTIM_CCMR1_OC1M_FROZEN | GTIM_CCMR1_CC2S_TI2;
constexpr uint32_t HRT_CCER = GTIM_CCER_CC2E | GTIM_CCER_CC2P | GTIM_CCER_CC2NP;
constexpr uint32_t HRT_DIER = GTIM_DIER_CC1IE | GTIM_DIER_CC2IE;

inline uint32_t rTIM(uint32_t offset)
{
	return HRT_TIMER_BASE + offset;
}

hrt_call *callout_queue;  // sorted by deadline; equal deadlines in entry order

hrt_abstime base_time;    // whole counter periods seen, in us
uint32_t last_count;      // counter value at the previous read

uint16_t latency_baseline;  // compare value last programmed
uint16_t latency_actual;    // counter at interrupt entry

// Unlinks the entry if it is queued. Found by search, so it is sound even for
// an entry whose deadline happens to be 0.
void callout_remove(hrt_call *entry)
{
	for (hrt_call **p = &callout_queue; *p != nullptr; p = &(*p)->link) {
		if (*p == entry) {
			*p = entry->link;
			entry->link = nullptr;
			return;
		}
	}
}

// Programs the next compare: the head's deadline, bounded to [now + 50 us, now + 50 ms].
void hrt_call_reschedule()
{
	const hrt_abstime now = hrt_absolute_time();
	hrt_abstime deadline = now + HRT_INTERVAL_MAX;

	if (callout_queue != nullptr) {
		if (callout_queue->deadline <= now + HRT_INTERVAL_MIN) {
			deadline = now + HRT_INTERVAL_MIN;

		} else if (callout_queue->deadline < deadline) {
			deadline = callout_queue->deadline;
		}
	}

	latency_baseline = static_cast<uint16_t>(deadline & HRT_COUNTER_MASK);
	putreg32(latency_baseline, rTIM(STM32_GTIM_CCR1_OFFSET));
}

// Inserts after the last entry due no later (interrupts masked by the caller).
void callout_insert(hrt_call *entry)
{
	if (callout_queue == nullptr || entry->deadline < callout_queue->deadline) {
		entry->link = callout_queue;
		callout_queue = entry;
		hrt_call_reschedule();
		return;
	}

	hrt_call *prev = callout_queue;

	while (prev->link != nullptr && prev->link->deadline <= entry->deadline) {
		prev = prev->link;
	}

	entry->link = prev->link;
	prev->link = entry;
}

// (Re-)enters an entry: an old deadline is replaced.
void callout_enter(hrt_call *entry)
{
	callout_remove(entry);
	callout_insert(entry);
}

void hrt_call_internal(hrt_call *entry, hrt_abstime deadline, hrt_abstime interval, hrt_callout callout, void *arg)
{
	const irqstate_t flags = up_irq_save();
	callout_remove(entry);
	entry->deadline = deadline;
	entry->period = interval;
	entry->callout = callout;
	entry->arg = arg;
	callout_insert(entry);
	up_irq_restore(flags);
}

void hrt_latency_update()
{
	const uint16_t latency = static_cast<uint16_t>(latency_actual - latency_baseline);
	unsigned index = 0;

	while (index < LATENCY_BUCKET_COUNT && latency > latency_buckets[index]) {
		index++;
	}

	latency_counters[index]++;
}

// Runs every due entry. A periodic entry advances by whole periods from its
// previous deadline, so it keeps its phase and catches up at once when late.
void hrt_call_invoke()
{
	for (;;) {
		const hrt_abstime now = hrt_absolute_time();
		hrt_call *call = callout_queue;

		if (call == nullptr || call->deadline > now) {
			break;
		}

		callout_queue = call->link;
		call->link = nullptr;
		const hrt_abstime deadline = call->deadline;
		call->deadline = 0;

		if (call->callout != nullptr) {
			call->callout(call->arg);
		}

		if (call->period != 0) {
			// A deadline the callout set itself stands.
			if (call->deadline <= now) {
				call->deadline = deadline + call->period;
			}

			callout_enter(call);
		}
	}
}

int hrt_tim_isr(int irq, void *context, void *arg)
{
	(void)irq;
	(void)context;
	(void)arg;

	latency_actual = static_cast<uint16_t>(getreg32(rTIM(STM32_GTIM_CNT_OFFSET)) & HRT_COUNTER_MASK);

	// The flags are cleared by writing 0: clear exactly those read, so a flag
	// raised meanwhile is kept for the next interrupt.
	const uint32_t status = getreg32(rTIM(STM32_GTIM_SR_OFFSET));
	putreg32(~status & GTIM_SR_FLAGS, rTIM(STM32_GTIM_SR_OFFSET));

	if ((status & (GTIM_SR_CC2IF | GTIM_SR_CC2OF)) != 0) {
		const uint16_t count = static_cast<uint16_t>(getreg32(rTIM(STM32_GTIM_CCR2_OFFSET)) & HRT_COUNTER_MASK);
		hrt_ppm_decode(count, (status & GTIM_SR_CC2OF) != 0);
	}

	if ((status & GTIM_SR_CC1IF) != 0) {
		hrt_latency_update();
		hrt_call_invoke();
		hrt_call_reschedule();
	}

	return 0;
}

} // namespace

void hrt_init()
{
	const irqstate_t flags = up_irq_save();
	callout_queue = nullptr;
	base_time = 0;
	last_count = 0;
	latency_baseline = 0;
	latency_actual = 0;
	hrt_latency_reset();
	hrt_ppm_init();
	up_irq_restore(flags);

	irq_attach(HRT_TIMER_IRQ, hrt_tim_isr, nullptr);
	up_enable_irq(HRT_TIMER_IRQ);

	// Stopped while it is programmed; channel modes change only with the channels disabled.
	putreg32(0, rTIM(STM32_GTIM_CR1_OFFSET));
	putreg32(0, rTIM(STM32_GTIM_DIER_OFFSET));
	putreg32(0, rTIM(STM32_GTIM_CCER_OFFSET));
	putreg32(HRT_TIMER_PRESCALER, rTIM(STM32_GTIM_PSC_OFFSET));
	putreg32(HRT_COUNTER_MASK, rTIM(STM32_GTIM_ARR_OFFSET));
	putreg32(HRT_CCMR1, rTIM(STM32_GTIM_CCMR1_OFFSET));
	putreg32(HRT_CCER, rTIM(STM32_GTIM_CCER_OFFSET));
	putreg32(HRT_FIRST_COMPARE, rTIM(STM32_GTIM_CCR1_OFFSET));
	putreg32(0, rTIM(STM32_GTIM_SR_OFFSET));
	putreg32(HRT_DIER, rTIM(STM32_GTIM_DIER_OFFSET));
	putreg32(GTIM_CR1_CEN, rTIM(STM32_GTIM_CR1_OFFSET));
}

hrt_abstime hrt_absolute_time()
{
	const irqstate_t flags = up_irq_save();
	const uint32_t count = getreg32(rTIM(STM32_GTIM_CNT_OFFSET)) & HRT_COUNTER_MASK;

	if (count < last_count) {
		base_time += HRT_COUNTER_PERIOD;
	}

	last_count = count;
	const hrt_abstime abstime = base_time + count;
	up_irq_restore(flags);
	return abstime;
}

void hrt_store_absolute_time(hrt_abstime *t)
{
	const irqstate_t flags = up_irq_save();
	*t = hrt_absolute_time();
	up_irq_restore(flags);
}

void hrt_call_after(hrt_call *entry, hrt_abstime delay, hrt_callout callout, void *arg)
{
	hrt_call_internal(entry, hrt_absolute_time() + delay, 0, callout, arg);
}

void hrt_call_every(hrt_call *entry, hrt_abstime delay, hrt_abstime interval, hrt_callout callout, void *arg)
{
	hrt_call_internal(entry, hrt_absolute_time() + delay, interval, callout, arg);
}

void hrt_cancel(hrt_call *entry)
{
	const irqstate_t flags = up_irq_save();
	callout_remove(entry);
	entry->deadline = 0;
	entry->period = 0;
	up_irq_restore(flags);
}

void hrt_latency_reset()
{
	const irqstate_t flags = up_irq_save();

	for (uint32_t &counter : latency_counters) {
		counter = 0;
	}

	up_irq_restore(flags);
}
