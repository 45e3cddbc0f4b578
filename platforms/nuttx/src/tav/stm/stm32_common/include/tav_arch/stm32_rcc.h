#pragma once

// Reset and clock control: the peripheral clock-enable registers and the
// output timers' enable bits.

#define STM32_RCC_BASE             0x40023800u
#define STM32_RCC_APB1ENR          (STM32_RCC_BASE + 0x40u)
#define STM32_RCC_APB2ENR          (STM32_RCC_BASE + 0x44u)

#define RCC_APB1ENR_TIM2EN         (1u << 0)
#define RCC_APB1ENR_TIM3EN         (1u << 1)
#define RCC_APB2ENR_TIM1EN         (1u << 0)
#define RCC_APB2ENR_TIM8EN         (1u << 1)
