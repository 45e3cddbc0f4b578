// The on-chip ADC by polling. See tav_arch/adc.h.

#include <tav_arch/adc.h>

#include <drivers/drv_hrt.h>
#include <nuttx/arch.h>
#include <tav_arch/chip.h>

namespace
{

// Register offsets from a converter's base, and the common control register.
constexpr uint32_t SR = 0x00;
constexpr uint32_t CR1 = 0x04;
constexpr uint32_t CR2 = 0x08;
constexpr uint32_t SMPR1 = 0x0C;
constexpr uint32_t SMPR2 = 0x10;
constexpr uint32_t SQR1 = 0x2C;
constexpr uint32_t SQR2 = 0x30;
constexpr uint32_t SQR3 = 0x34;
constexpr uint32_t DR = 0x4C;
constexpr uint32_t CCR = 0x40012304;

constexpr uint32_t SR_EOC = 1u << 1;
constexpr uint32_t CR2_ADON = 1u << 0;
constexpr uint32_t CR2_SWSTART = 1u << 30;

// Temperature sensor and internal reference on, converter clock APB2 / 4.
constexpr uint32_t CCR_TSVREFE_ADCPRE_DIV4 = 0x00810000;

// 56 converter clocks for every channel 0..18 (code 3 in each 3-bit field).
constexpr uint32_t SMPR1_56_CYCLES = 0x036DB6DB;
constexpr uint32_t SMPR2_56_CYCLES = 0x1B6DB6DB;

constexpr hrt_abstime INIT_TIMEOUT_US = 500;      // 501 us or more: no converter
constexpr hrt_abstime SAMPLE_TIMEOUT_US = 50;     // 51 us or more: time-out

// The converter set up so far (0: none).
uint32_t g_base = 0;

uint32_t reg(uint32_t base, uint32_t offset) { return getreg32(base + offset); }
void set_reg(uint32_t base, uint32_t offset, uint32_t value) { putreg32(value, base + offset); }

} // namespace

int tav_arch_adc_init(uint32_t base)
{
	if (base == g_base) {
		return 0;
	}

	set_reg(base, SMPR1, SMPR1_56_CYCLES);
	set_reg(base, SMPR2, SMPR2_56_CYCLES);

	// 12 bits, no scan, no interrupts, software start.
	set_reg(base, CR1, 0);
	set_reg(base, CR2, 0);
	putreg32(CCR_TSVREFE_ADCPRE_DIV4, CCR);

	// One conversion in the regular sequence.
	set_reg(base, SQR1, 0);
	set_reg(base, SQR2, 0);
	set_reg(base, SQR3, 0);

	// Power cycle the converter, each step given time to settle.
	set_reg(base, CR2, reg(base, CR2) & ~CR2_ADON);
	up_udelay(10);
	set_reg(base, CR2, reg(base, CR2) | CR2_ADON);
	up_udelay(10);
	set_reg(base, CR2, reg(base, CR2) | CR2_ADON);
	up_udelay(10);

	// One conversion tells whether the converter works.
	const hrt_abstime start = hrt_absolute_time();
	set_reg(base, CR2, reg(base, CR2) | CR2_SWSTART);

	while ((reg(base, SR) & SR_EOC) == 0) {
		if (hrt_absolute_time() - start > INIT_TIMEOUT_US) {
			return -1;
		}
	}

	(void)reg(base, DR);

	// Set up for good: a later start skips the set-up; one that failed is
	// tried again in full.
	g_base = base;
	return 0;
}

void tav_arch_adc_uninit(uint32_t base)
{
	(void)base;
}

uint32_t tav_arch_adc_sample(uint32_t base, unsigned channel)
{
	// Interrupts of priority 0x80 and lower urgency wait until the
	// conversion is read (the host build's one mask stands for every level).
	InterruptMask mask;

	if ((reg(base, SR) & SR_EOC) != 0) {
		set_reg(base, SR, reg(base, SR) & ~SR_EOC);
	}

	const hrt_abstime start = hrt_absolute_time();
	set_reg(base, SQR3, channel);
	set_reg(base, CR2, reg(base, CR2) | CR2_SWSTART);

	while ((reg(base, SR) & SR_EOC) == 0) {
		if (hrt_absolute_time() - start > SAMPLE_TIMEOUT_US) {
			return 0xFFFFFFFF;
		}
	}

	return reg(base, DR);
}

float tav_arch_adc_reference_v()
{
	return 3.3f;
}

uint32_t tav_arch_adc_dn_fullcount()
{
	return 1u << 12;
}

uint32_t tav_arch_adc_temp_sensor_mask()
{
	return 1u << 18;
}
