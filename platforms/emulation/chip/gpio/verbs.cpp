// The GPIO's control verbs:
//   gpio get <pin>            the pin's level, 0 or 1 (pins as "PB3")
//   gpio set <pin> <0|1>      drive a pin from outside (refused for a push-pull output)
//   gpio vbus on|off          the USB supply sense

#include <emulation/chip/gpio.h>
#include <emulation/chip/serial.h>
#include <emulation/control.h>

#include <string>
#include <vector>

namespace emu
{
namespace
{
using control::err;
using control::ok;
using control::parse_u64;

// A pin named as on the board's schematic, "PB3": port A..I, pin 0..15.
bool parse_pin(const std::string &name, uint32_t *pin)
{
	uint64_t n = 0;

	if (name.size() < 3 || name[0] != 'P' || name[1] < 'A' || name[1] > 'I' || !parse_u64(name.substr(2), &n) || n > 15) {
		return false;
	}

	*pin = ((uint32_t)(name[1] - 'A') << 4) | (uint32_t)n;
	return true;
}

// Pin levels: read any pin, drive an input from outside.
std::string gpio_request(const std::vector<std::string> &w)
{
	uint32_t pin = 0;

	if (w.size() == 3 && w[1] == "get" && parse_pin(w[2], &pin)) {
		return ok(gpio_level(pin) ? "1" : "0");
	}

	if (w.size() == 4 && w[1] == "set" && parse_pin(w[2], &pin) && (w[3] == "0" || w[3] == "1")) {
		return gpio_drive(pin, w[3] == "1") ? ok() : err("the pin drives itself");
	}

	// The USB supply sense.
	if (w.size() == 3 && w[1] == "vbus" && (w[2] == "on" || w[2] == "off")) {
		return gpio_drive(USB_VBUS_PIN, w[2] == "on") ? ok() : err("the pin drives itself");
	}

	return err("usage: gpio get <pin> | gpio set <pin> <0|1> | gpio vbus on|off");
}
const control::Verb gpio_verb("gpio", gpio_request);
} // namespace
} // namespace emu
