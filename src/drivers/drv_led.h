#pragma once

// The board LED device "/dev/led0". Its ioctls take the LED number as
// argument; numbers the board does not have are accepted and change nothing.

#define LED_DEVICE_PATH "/dev/led0"

#define _LED_BASE  0x2800

#define LED_ON     (_LED_BASE + 0)  // switch the LED on
#define LED_OFF    (_LED_BASE + 1)  // switch it off
#define LED_TOGGLE (_LED_BASE + 2)  // switch it over

#ifdef __cplusplus
extern "C" {
#endif

// Creates and registers the LED device, once; later calls do nothing.
// 0, or the registration's error (the device is then not kept).
int drv_led_start(void);

#ifdef __cplusplus
}
#endif
