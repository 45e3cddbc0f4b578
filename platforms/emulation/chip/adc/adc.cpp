// ADC1 model. See emulation/chip/adc.h.

#include <emulation/chip/adc.h>

#include <emulation/clock.h>
#include <emulation/mask_guard.h>
#include <emulation/registers.h>
#include <nuttx/arch.h>

#include <emulation/control.h>

#include <math.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace emu
{
namespace
{

// Register offsets in bytes; the models index their 32-bit register arrays with offset / 4.
constexpr uint32_t SR = 0x00;
constexpr uint32_t CR2 = 0x08;
constexpr uint32_t SQR3 = 0x34;
constexpr uint32_t DR = 0x4C;
constexpr uint32_t SIZE = 0x50;
constexpr uint32_t COMMON_SIZE = 0x0C;

constexpr uint32_t SR_EOC = 1u << 1;
constexpr uint32_t QUICK_CONVERSION_US = 3;
constexpr uint32_t CR2_ADON = 1u << 0;
constexpr uint32_t CR2_SWSTART = 1u << 30;

// ADC1 without a timer: a CR2 write records when the conversion ends, and the next register access
// after that time completes it through update(). The state is therefore only as current as the
// last read() or write().
class Adc : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		// Each look at the status of a conversion still under way costs the
		// polling driver a microsecond.
		if (offset == SR && still_converting()) {
			up_udelay(1);
		}

		// Taken after the delay above, so the busy wait runs outside this guard.
		MaskGuard guard;
		update(now_us());

		if (offset == DR) {
			// The result lives in dr, not in regs, and fetching it drops EOC as software expects.
			regs[SR / 4] &= ~SR_EOC;
			return dr;
		}

		return offset < SIZE ? regs[offset / 4] : 0;
	}

	void write(uint32_t offset, uint32_t value) override
	{
		MaskGuard guard;
		// A conversion already due finishes first, so its EOC is set before this write can clear
		// it or start another conversion.
		update(now_us());

		if (offset >= SIZE || offset == DR) {
			return;
		}

		if (offset == SR) {
			// Status bits are cleared by writing 0.
			regs[SR / 4] &= value;
			return;
		}

		// SWSTART acts as a trigger and is not stored; CR2 reads back with that bit 0.
		regs[offset / 4] = value & ~(offset == CR2 ? CR2_SWSTART : 0u);

		// ADON is tested in the value just stored, so one write carrying both bits starts a
		// conversion. A start during a running conversion replaces its channel and end time.
		if (offset == CR2 && (value & CR2_SWSTART) != 0 && (regs[CR2 / 4] & CR2_ADON) != 0) {
			converting = true;
			// The channel is latched here, but its voltage is sampled when update() finishes the
			// conversion.
			channel = regs[SQR3 / 4] & 0x1F;
			// A conversion of the converter's usual few microseconds is over by
			// the time the driver first looks: it costs the board no time, so a
			// periodic sampler does not stretch the simulated clock.
			done_at = now_us() + (conversion_us <= QUICK_CONVERSION_US ? 0 : conversion_us);
			conversions++;
		}
	}

	bool still_converting()
	{
		MaskGuard guard;
		return converting && (stuck || now_us() < done_at);
	}

	// Finishes a conversion whose time has come.
	void update(uint64_t now)
	{
		// Even with an end time equal to the start, EOC appears only on the next register access,
		// not within the CR2 write.
		if (converting && !stuck && now >= done_at) {
			converting = false;
			dr = counts(channel);
			regs[SR / 4] |= SR_EOC;
		}
	}

	// SQR3 can select channels up to 31; those without a voltage entry convert to 0. Example: the
	// battery at rest gives 16.0 / 11.12 = 1.439 V, and 1.439 / 3.3 * 4096 rounds to 1786. A full
	// 3.3 V would give 4096 and is clamped to 4095.
	uint32_t counts(uint32_t ch) const
	{
		if (ch >= static_cast<uint32_t>(ADC_CHANNELS)) {
			return 0;
		}

		const float c = roundf(volts[ch] / ADC_VREF * 4096.f);
		return static_cast<uint32_t>(c < 0.f ? 0.f : (c > 4095.f ? 4095.f : c));
	}

	// The caller holds the mask guard. channel and done_at keep old values, which is harmless
	// because they are used only while converting is true.
	void reset()
	{
		for (uint32_t &r : regs) {
			r = 0;
		}

		for (float &v : volts) {
			v = 0.f;
		}

		volts[10] = 16.0f / BATTERY_DIVIDER;
		volts[18] = 0.76f;
		dr = 0;
		converting = false;
		stuck = false;
		conversion_us = 3;
		conversions = 0;
	}

	uint32_t regs[SIZE / 4] {};
	float volts[ADC_CHANNELS] {};
	uint32_t dr{0};
	uint32_t channel{0};
	bool converting{false};
	bool stuck{false};
	uint64_t done_at{0};
	uint32_t conversion_us{3};
	uint32_t conversions{0};
};

class AdcCommon : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		MaskGuard guard;
		return offset < COMMON_SIZE ? regs[offset / 4] : 0;
	}

	void write(uint32_t offset, uint32_t value) override
	{
		MaskGuard guard;

		if (offset < COMMON_SIZE) {
			regs[offset / 4] = value;
		}
	}

	uint32_t regs[COMMON_SIZE / 4] {};
};

Adc &adc()
{
	// Allocated once and not destroyed, so the dispatch's pointer stays valid until the process
	// ends.
	static Adc *const model = new Adc();
	return *model;
}

AdcCommon &common()
{
	static AdcCommon *const model = new AdcCommon();
	return *model;
}

// Control requests: "adc volts <channel> <V>" and "adc stuck <0|1>".
std::string adc_request(const std::vector<std::string> &w)
{
	char *end = nullptr;

	if (w.size() == 4 && w[1] == "volts") {
		const long channel = strtol(w[2].c_str(), &end, 10);

		if (*end != '\0' || channel < 0 || channel >= ADC_CHANNELS) {
			return "err no such channel";
		}

		const float volts = strtof(w[3].c_str(), &end);

		// The negated range test also rejects NaN, for which both comparisons are false.
		if (*end != '\0' || !(volts >= 0.f && volts <= 100.f)) {
			return "err bad voltage";
		}

		adc_set_volts(static_cast<int>(channel), volts);
		return "ok";
	}

	if (w.size() == 3 && w[1] == "stuck" && (w[2] == "0" || w[2] == "1")) {
		adc_set_stuck(w[2] == "1");
		return "ok";
	}

	return "err usage: adc volts <channel> <V> | adc stuck 0|1";
}

} // namespace

void adc_attach()
{
	register_peripheral(ADC1_BASE, SIZE, &adc());
	register_peripheral(ADC_COMMON_BASE, COMMON_SIZE, &common());
	control::add_handler("adc", adc_request);
}

void adc_reset()
{
	MaskGuard guard;
	adc().reset();

	for (uint32_t &r : common().regs) {
		r = 0;
	}
}

void adc_set_volts(int channel, float volts)
{
	MaskGuard guard;

	if (channel >= 0 && channel < ADC_CHANNELS) {
		adc().volts[channel] = volts;
	}
}

float adc_volts(int channel)
{
	MaskGuard guard;
	return (channel >= 0 && channel < ADC_CHANNELS) ? adc().volts[channel] : 0.f;
}

void adc_set_stuck(bool stuck)
{
	// A pending conversion keeps its end time, so clearing the flag lets it finish at the next
	// register access.
	MaskGuard guard;
	adc().stuck = stuck;
}

void adc_set_conversion_time(uint32_t us)
{
	// Takes effect at the next start; a running conversion keeps the end time it was given.
	MaskGuard guard;
	adc().conversion_us = us;
}

uint32_t adc_register(uint32_t offset)
{
	// Reads the array without update(), so a conversion that is due but not yet polled does not
	// show EOC here.
	MaskGuard guard;
	return offset < SIZE ? adc().regs[offset / 4] : 0;
}

uint32_t adc_common_ccr()
{
	MaskGuard guard;
	return common().regs[1];
}

uint32_t adc_conversions()
{
	MaskGuard guard;
	return adc().conversions;
}

} // namespace emu
