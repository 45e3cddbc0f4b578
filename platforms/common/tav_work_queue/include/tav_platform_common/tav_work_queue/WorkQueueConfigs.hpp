/*
 * Constant data that gives each work queue its thread name, stack size and urgency. Work items
 * pick an entry, and WorkQueue keeps a reference to it instead of a copy, so an entry must outlive
 * its queue. The entries are inline constexpr, so all source files including them share one object
 * per entry. Priorities fall strictly from one entry to the next, so no two queues share a level.
 */
#pragma once

// The fixed table of work queues. A queue's thread runs at priority
// 255 + relative_priority with first-in-first-out scheduling.

#include <stdint.h>

namespace tav
{

struct wq_config_t {
	const char *name;           // the queue's and its thread's name
	uint16_t stacksize;         // bytes (at least 512 are given)
	// Zero or negative throughout the table, since 255 is already the top: 0 gives 255, -32 gives
	// 223. The manager's list is sorted by it too.
	int8_t relative_priority;   // added to the highest real-time priority
};

namespace wq_configurations
{

inline constexpr wq_config_t rate_ctrl{"wq:rate_ctrl", 3150, 0};

inline constexpr wq_config_t SPI0{"wq:SPI0", 2392, -1};
inline constexpr wq_config_t SPI1{"wq:SPI1", 2392, -2};
inline constexpr wq_config_t SPI2{"wq:SPI2", 2392, -3};
inline constexpr wq_config_t SPI3{"wq:SPI3", 2392, -4};
inline constexpr wq_config_t SPI4{"wq:SPI4", 2392, -5};
inline constexpr wq_config_t SPI5{"wq:SPI5", 2392, -6};
inline constexpr wq_config_t SPI6{"wq:SPI6", 2392, -7};

// Bus n gets -8 - n, so I2C4 runs at 243, still below SPI6 at 248.
inline constexpr wq_config_t I2C0{"wq:I2C0", 2336, -8};
inline constexpr wq_config_t I2C1{"wq:I2C1", 2336, -9};
inline constexpr wq_config_t I2C2{"wq:I2C2", 2336, -10};
inline constexpr wq_config_t I2C3{"wq:I2C3", 2336, -11};
inline constexpr wq_config_t I2C4{"wq:I2C4", 2336, -12};

inline constexpr wq_config_t nav_and_controllers{"wq:nav_and_controllers", 2240, -13};

inline constexpr wq_config_t INS0{"wq:INS0", 6000, -14};
inline constexpr wq_config_t INS1{"wq:INS1", 6000, -15};
inline constexpr wq_config_t INS2{"wq:INS2", 6000, -16};
inline constexpr wq_config_t INS3{"wq:INS3", 6000, -17};

inline constexpr wq_config_t hp_default{"wq:hp_default", 1900, -18};

// -19 and -20 are not used.

inline constexpr wq_config_t ttyS0{"wq:ttyS0", 1728, -21};
inline constexpr wq_config_t ttyS1{"wq:ttyS1", 1728, -22};
inline constexpr wq_config_t ttyS2{"wq:ttyS2", 1728, -23};
inline constexpr wq_config_t ttyS3{"wq:ttyS3", 1728, -24};
inline constexpr wq_config_t ttyS4{"wq:ttyS4", 1728, -25};
inline constexpr wq_config_t ttyS5{"wq:ttyS5", 1728, -26};
inline constexpr wq_config_t ttyS6{"wq:ttyS6", 1728, -27};
inline constexpr wq_config_t ttyS7{"wq:ttyS7", 1728, -28};
inline constexpr wq_config_t ttyS8{"wq:ttyS8", 1728, -29};
inline constexpr wq_config_t ttyS9{"wq:ttyS9", 1728, -30};
inline constexpr wq_config_t ttyACM0{"wq:ttyACM0", 1728, -31};
// Lowest priority of all; serial_port_to_wq falls back to it for null or an unmatched path.
inline constexpr wq_config_t ttyUnknown{"wq:ttyUnknown", 1728, -32};

} // namespace wq_configurations

} // namespace tav
