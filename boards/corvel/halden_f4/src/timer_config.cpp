// The board's output timers and channels: TIM1 drives outputs 0-2, TIM2
// outputs 3-5 and TIM8 outputs 6-7.

#include <tav_arch/io_timer.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_arch/stm32_rcc.h>
#include <tav_arch/stm32_tim.h>

namespace
{

// The DMA controller bases are defined here for the timer table below, where the two APB2 timers
// take streams of DMA2 and TIM2 those of DMA1.
constexpr uint32_t DMA1_BASE = 0x40026000u;
constexpr uint32_t DMA2_BASE = 0x40026400u;

constexpr uint32_t output_pin(uint32_t port_pin, unsigned af)
{
	return GPIO_ALT | GPIO_AF(af) | GPIO_SPEED_50MHz | GPIO_PUSHPULL | GPIO_FLOAT | port_pin;
}

// Timer channels count from 1, as the last value is (timer_channel - 1) * 4: channel 3 gives 8,
// while 0 would give -4 and wrap to 252.
constexpr timer_io_channels_t channel(uint32_t port_pin, unsigned af, uint8_t timer, uint8_t timer_channel,
				      bool complementary)
{
	return timer_io_channels_t{
		output_pin(port_pin, af), output_pin(port_pin, af), timer, timer_channel, complementary,
		static_cast<uint16_t>(GTIM_SR_CCIF(timer_channel) | GTIM_SR_CCOF(timer_channel)),
		static_cast<uint8_t>((timer_channel - 1) * 4)};
}

} // namespace

// The row position is the timer index used by timer_io_channels, so reordering rows means
// renumbering there too.
const io_timers_t io_timers[MAX_IO_TIMERS] = {
	{STM32_TIM1_BASE, STM32_RCC_APB2ENR, RCC_APB2ENR_TIM1EN, 168000000, STM32_IRQ_TIM1CC, {DMA2_BASE, 5, 6}},
	{STM32_TIM2_BASE, STM32_RCC_APB1ENR, RCC_APB1ENR_TIM2EN, 84000000, STM32_IRQ_TIM2, {DMA1_BASE, 1, 3}},
	{STM32_TIM8_BASE, STM32_RCC_APB2ENR, RCC_APB2ENR_TIM8EN, 168000000, STM32_IRQ_TIM8CC, {DMA2_BASE, 1, 7}},
};

// A row gives the first output and the output count, then the lowest timer channel and the channel
// count. {3, 3, 2, 3} covers outputs 3-5, which sit on channels 4, 3 and 2 of TIM2.
const io_timers_channel_mapping_t io_timers_channel_mapping = {{
		{0, 3, 1, 3},
		{3, 3, 2, 3},
		{6, 2, 3, 2},
	}
};

// Outputs of one timer must stay adjacent, because the mapping above describes them as one run.
const timer_io_channels_t timer_io_channels[MAX_TIMER_IO_CHANNELS] = {
	channel(GPIO_PORTB | GPIO_PIN1, 1, 0, 3, true),
	channel(GPIO_PORTB | GPIO_PIN0, 1, 0, 2, true),
	channel(GPIO_PORTA | GPIO_PIN8, 1, 0, 1, false),
	channel(GPIO_PORTA | GPIO_PIN3, 1, 1, 4, false),
	channel(GPIO_PORTA | GPIO_PIN2, 1, 1, 3, false),
	channel(GPIO_PORTA | GPIO_PIN1, 1, 1, 2, false),
	channel(GPIO_PORTC | GPIO_PIN8, 3, 2, 3, false),
	channel(GPIO_PORTC | GPIO_PIN9, 3, 2, 4, false),
};
