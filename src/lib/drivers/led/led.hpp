#pragma once

// The board LED as a character device: its ioctls switch the board's LEDs
// through the board's LED calls.

#include <cdev/CDev.hpp>

class LED : public cdev::CDev
{
public:
	LED();
	~LED() override = default;

	// Sets the LED pin up, then registers the device.
	int init() override;

	// LED_ON, LED_OFF, LED_TOGGLE with the LED number as argument: 0.
	// Any other request: -ENOTTY.
	int ioctl(cdev::file_t *filep, int cmd, unsigned long arg) override;
};
