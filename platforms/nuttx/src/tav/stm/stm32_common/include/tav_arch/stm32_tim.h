#pragma once

// General-purpose timers (TIM2..TIM5) of the STM32F4: register offsets and
// bits, the TIM3 base address and its interrupt vector.

#include <stdint.h>

#define STM32_TIM3_BASE            0x40000400u

// Vector numbers count the 16 processor exceptions first; TIM3's global
// interrupt is position 29 of the interrupt controller.
#define STM32_IRQ_FIRST            16
#define STM32_IRQ_TIM3             (STM32_IRQ_FIRST + 29)

#define STM32_GTIM_CR1_OFFSET      0x0000u
#define STM32_GTIM_CR2_OFFSET      0x0004u
#define STM32_GTIM_SMCR_OFFSET     0x0008u
#define STM32_GTIM_DIER_OFFSET     0x000Cu
#define STM32_GTIM_SR_OFFSET       0x0010u
#define STM32_GTIM_EGR_OFFSET      0x0014u
#define STM32_GTIM_CCMR1_OFFSET    0x0018u
#define STM32_GTIM_CCMR2_OFFSET    0x001Cu
#define STM32_GTIM_CCER_OFFSET     0x0020u
#define STM32_GTIM_CNT_OFFSET      0x0024u
#define STM32_GTIM_PSC_OFFSET      0x0028u
#define STM32_GTIM_ARR_OFFSET      0x002Cu
#define STM32_GTIM_CCR1_OFFSET     0x0034u
#define STM32_GTIM_CCR2_OFFSET     0x0038u
#define STM32_GTIM_CCR3_OFFSET     0x003Cu
#define STM32_GTIM_CCR4_OFFSET     0x0040u

#define GTIM_CR1_CEN               (1u << 0)

#define GTIM_DIER_UIE              (1u << 0)
#define GTIM_DIER_CC1IE            (1u << 1)
#define GTIM_DIER_CC2IE            (1u << 2)

#define GTIM_SR_UIF                (1u << 0)
#define GTIM_SR_CC1IF              (1u << 1)
#define GTIM_SR_CC2IF              (1u << 2)
#define GTIM_SR_CC3IF              (1u << 3)
#define GTIM_SR_CC4IF              (1u << 4)
#define GTIM_SR_TIF                (1u << 6)
#define GTIM_SR_CC1OF              (1u << 9)
#define GTIM_SR_CC2OF              (1u << 10)
#define GTIM_SR_CC3OF              (1u << 11)
#define GTIM_SR_CC4OF              (1u << 12)
// Every flag of SR; the other bits are reserved and written as 0.
#define GTIM_SR_FLAGS              (GTIM_SR_UIF | GTIM_SR_CC1IF | GTIM_SR_CC2IF | GTIM_SR_CC3IF | \
				    GTIM_SR_CC4IF | GTIM_SR_TIF | GTIM_SR_CC1OF | GTIM_SR_CC2OF | \
				    GTIM_SR_CC3OF | GTIM_SR_CC4OF)

#define GTIM_EGR_UG                (1u << 0)

// CCMR1 channel selection: 00 output (compare), 01 input from the channel's
// own pin, 10 input from the other channel's pin, 11 input from TRC.
#define GTIM_CCMR1_CC1S_SHIFT      0
#define GTIM_CCMR1_CC1S_MASK       (3u << GTIM_CCMR1_CC1S_SHIFT)
#define GTIM_CCMR1_CC1S_OUTPUT     (0u << GTIM_CCMR1_CC1S_SHIFT)
#define GTIM_CCMR1_OC1M_SHIFT      4
#define GTIM_CCMR1_OC1M_FROZEN     (0u << GTIM_CCMR1_OC1M_SHIFT)
#define GTIM_CCMR1_CC2S_SHIFT      8
#define GTIM_CCMR1_CC2S_MASK       (3u << GTIM_CCMR1_CC2S_SHIFT)
#define GTIM_CCMR1_CC2S_TI2        (1u << GTIM_CCMR1_CC2S_SHIFT)
#define GTIM_CCMR1_IC2PSC_SHIFT    10
#define GTIM_CCMR1_IC2F_SHIFT      12

#define GTIM_CCER_CC1E             (1u << 0)
#define GTIM_CCER_CC1P             (1u << 1)
#define GTIM_CCER_CC1NP            (1u << 3)
#define GTIM_CCER_CC2E             (1u << 4)
#define GTIM_CCER_CC2P             (1u << 5)
#define GTIM_CCER_CC2NP            (1u << 7)

// The output timers: TIM1 and TIM8 (advanced, APB2) and TIM2 (APB1, 32-bit).
#define STM32_TIM1_BASE            0x40010000u
#define STM32_TIM8_BASE            0x40010400u
#define STM32_TIM2_BASE            0x40000000u
#define STM32_IRQ_TIM1CC           (STM32_IRQ_FIRST + 27)
#define STM32_IRQ_TIM2             (STM32_IRQ_FIRST + 28)
#define STM32_IRQ_TIM8CC           (STM32_IRQ_FIRST + 46)

#define STM32_GTIM_DCR_OFFSET      0x0048u
#define STM32_ATIM_BDTR_OFFSET     0x0044u

#define GTIM_CR1_ARPE              (1u << 7)
#define GTIM_EGR_CCG(ch)           (1u << (ch))        // ch 1..4
#define GTIM_DIER_CCIE(ch)         (1u << (ch))
#define GTIM_SR_CCIF(ch)           (1u << (ch))
#define GTIM_SR_CCOF(ch)           (1u << ((ch) + 8))
#define ATIM_BDTR_MOE              (1u << 15)

// CCMR fields of channel ch (1..4): each CCMR register holds two channels.
#define GTIM_CCMR_OFFSET(ch)       ((ch) <= 2 ? STM32_GTIM_CCMR1_OFFSET : STM32_GTIM_CCMR2_OFFSET)
#define GTIM_CCMR_SHIFT(ch)        (((ch) - 1) % 2 * 8)
#define GTIM_CCMR_CCS_MASK         3u
#define GTIM_CCMR_CCS_CCIN1        1u            // input from the channel's own pin
#define GTIM_CCMR_OCPE             (1u << 3)
#define GTIM_CCMR_OCM_PWM1         (6u << 4)
#define GTIM_CCMR_FIELD_MASK       0xFFu

// CCER bits of channel ch (1..4).
#define GTIM_CCER_CCE(ch)          (1u << (((ch) - 1) * 4))
#define GTIM_CCER_CCP(ch)          (1u << (((ch) - 1) * 4 + 1))
#define GTIM_CCER_CCNE(ch)         (1u << (((ch) - 1) * 4 + 2))
#define GTIM_CCER_CCNP(ch)         (1u << (((ch) - 1) * 4 + 3))
