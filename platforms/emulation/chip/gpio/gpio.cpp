// GPIO pins and external-interrupt lines. See emulation/chip/gpio.h.

#include <emulation/chip/gpio.h>

#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_guard.h>
#include <tav_arch/stm32_gpio.h>

#include <cerrno>
#include <cstdint>

namespace emu
{
namespace
{

// Models the level of each GPIO pin from its configuration, its output latch and what drives it
// from outside. Configuration, writes and outside drive change their part of the pin and then call
// update(), which works out the level, records it, raises an armed interrupt line and tells the
// listeners. exti_isr later hands pending lines to their handlers. Pins, lines and listeners are
// global tables guarded by MaskGuard: the entry points take it, and helpers such as update() and
// configure() rely on their caller holding it.
constexpr unsigned PINS = GPIO_NPORTS * 16;
constexpr unsigned LINES = 16;
constexpr unsigned MAX_LISTENERS = 8;

// level is the stored result of level_of, so a change to cfg, latch or drive must be followed by
// update() or readers see the old value.
struct Pin {
	uint32_t cfg{0};
	bool latch{false};   // output data register bit
	int8_t drive{-1};    // outside level, -1 when not driven
	bool level{false};
	GpioRecord history[GPIO_HISTORY_DEPTH] {};
	uint32_t head{0};    // index of the oldest record
	uint32_t count{0};
	uint32_t dropped{0};
};

// Pins with the same number on different ports share a line. pin_id tells which of them holds it
// at the moment.
struct Line {
	bool armed{false};
	uint32_t pin_id{0};
	bool rising{false};
	bool falling{false};
	bool event{false};
	bool pending{false};
	xcpt_t handler{nullptr};
	void *arg{nullptr};
};

struct Listener {
	GpioListener fn{nullptr};
	void *arg{nullptr};
};

Pin g_pins[PINS];
Line g_lines[LINES];
Listener g_listeners[MAX_LISTENERS];

// A cfg of 0 is the state after gpio_reset and counts as an input.
uint32_t mode_of(uint32_t cfg)
{
	return cfg == 0 ? GPIO_INPUT : (cfg & GPIO_MODE_MASK);
}

// Index of the pin a code names, or -1 outside ports A..I.
int index_of(uint32_t code)
{
	const uint32_t port = (code & GPIO_PORT_MASK) >> GPIO_PORT_SHIFT;

	if (port >= GPIO_NPORTS) {
		return -1;
	}

	// Sixteen pins per port: port 2, pin 5 gives 2 * 16 + 5 = 37.
	return static_cast<int>(port * 16 + ((code & GPIO_PIN_MASK) >> GPIO_PIN_SHIFT));
}

uint32_t id_of(int index)
{
	// Carries port and pin bits only, so codes that differ in mode or pull name the same pin when
	// compared.
	return GPIO_PORT(index / 16) | GPIO_PIN(index % 16);
}

bool valid_config(uint32_t cfg)
{
	const uint32_t mode = cfg & GPIO_MODE_MASK;

	if ((cfg & GPIO_RESERVED_MASK) != 0 || index_of(cfg) < 0) {
		return false;
	}

	if (mode != GPIO_INPUT && mode != GPIO_OUTPUT && mode != GPIO_ALT && mode != GPIO_ANALOG) {
		return false;
	}

	// Pull-up and pull-down together are not a valid choice.
	if ((cfg & GPIO_PUPD_MASK) == (3u << GPIO_PUPD_SHIFT)) {
		return false;
	}

	if (mode != GPIO_ALT && (cfg & GPIO_AF_MASK) != 0) {
		return false;
	}

	return mode == GPIO_INPUT || (cfg & GPIO_EXTI) == 0;
}

bool level_of(const Pin &p)
{
	// The level while the pin itself does not drive: an outside level beats the pull resistor, and
	// without either the pin reads low.
	const bool released = p.drive >= 0 ? p.drive != 0 : (p.cfg & GPIO_PUPD_MASK) == GPIO_PULLUP;

	switch (mode_of(p.cfg)) {
	case GPIO_OUTPUT:
		// An open-drain output can only pull low. With the latch at 1 it lets go, so the pin is
		// high only if the outside or a pull-up makes it so.
		if ((p.cfg & GPIO_OPENDRAIN) != 0) {
			return p.latch && released;
		}

		return p.latch;

	case GPIO_ANALOG:
		return false;

	default:
		return released;
	}
}

int vector_of(unsigned line)
{
	if (line < 5) {
		return STM32_IRQ_EXTI0 + static_cast<int>(line);
	}

	return line < 10 ? STM32_IRQ_EXTI95 : STM32_IRQ_EXTI1510;
}

// Runs the handlers of the pending lines that share the vector.
int exti_isr(int irq, void *context, void *)
{
	MaskGuard guard;

	for (unsigned line = 0; line < LINES; line++) {
		Line &l = g_lines[line];

		if (vector_of(line) != irq || !l.pending) {
			continue;
		}

		// Cleared before the handler runs, so an edge caused inside the handler marks the line
		// again and is not lost.
		l.pending = false;

		if (l.armed && l.handler != nullptr) {
			l.handler(irq, context, l.arg);
		}
	}

	return 0;
}

void record(Pin &p, GpioCause cause)
{
	// In a full ring this is the oldest slot. It is overwritten, head moves on and the loss is
	// counted in dropped.
	const uint32_t slot = (p.head + p.count) % GPIO_HISTORY_DEPTH;
	p.history[slot] = GpioRecord{now_us(), p.cfg, p.level, cause};

	if (p.count < GPIO_HISTORY_DEPTH) {
		p.count++;

	} else {
		p.head = (p.head + 1) % GPIO_HISTORY_DEPTH;
		p.dropped++;
	}
}

void notify(uint32_t pin_id)
{
	for (const Listener &l : g_listeners) {
		if (l.fn != nullptr) {
			l.fn(pin_id, l.arg);
		}
	}
}

// Recomputes the level after a change of set-up, latch or outside drive;
// records it, feeds the interrupt line and tells the listeners.
void update(int index, GpioCause cause)
{
	Pin &p = g_pins[index];
	const bool before = p.level;
	p.level = level_of(p);
	const bool changed = p.level != before;

	// A configuration is recorded and announced even if the level stays the same. Writes and
	// outside drive count only when they change it.
	if (!changed && cause != GpioCause::CONFIG) {
		return;
	}

	record(p, cause);
	const uint32_t pin_id = id_of(index);
	Line &line = g_lines[index % 16];

	// The pin_id test keeps a pin from triggering a line that the same pin number on another port
	// has armed.
	if (changed && line.armed && line.pin_id == pin_id && ((p.level && line.rising) || (!p.level && line.falling))) {
		// Set before the interrupt is raised, because exti_isr skips lines that are not pending.
		line.pending = true;
		raise_irq(vector_of(static_cast<unsigned>(index % 16)));
	}

	notify(pin_id);
}

int configure(uint32_t cfg)
{
	if (!valid_config(cfg)) {
		return -EINVAL;
	}

	const int index = index_of(cfg);
	Pin &p = g_pins[index];

	// An output takes its initial level before it drives the pin.
	if ((cfg & GPIO_MODE_MASK) == GPIO_OUTPUT) {
		p.latch = (cfg & GPIO_OUTPUT_SET) != 0;
	}

	p.cfg = cfg;
	update(index, GpioCause::CONFIG);
	return 0;
}

} // namespace

void gpio_reset()
{
	// Bypasses update(), so a reset leaves no history record and calls no listener. Registered
	// listeners stay.
	MaskGuard guard;

	for (Pin &p : g_pins) {
		p.cfg = 0;
		p.latch = false;
		p.drive = -1;
		p.level = false;
		p.head = 0;
		p.count = 0;
		p.dropped = 0;
	}

	for (Line &l : g_lines) {
		l = Line{};
	}
}

uint32_t gpio_config(uint32_t pin)
{
	MaskGuard guard;
	const int index = index_of(pin);
	return index < 0 ? 0 : g_pins[index].cfg;
}

bool gpio_level(uint32_t pin)
{
	MaskGuard guard;
	const int index = index_of(pin);
	return index >= 0 && g_pins[index].level;
}

bool gpio_driven_low(uint32_t pin)
{
	MaskGuard guard;
	const int index = index_of(pin);
	return index >= 0 && mode_of(g_pins[index].cfg) == GPIO_OUTPUT && !g_pins[index].level;
}

bool gpio_drive(uint32_t pin, bool level)
{
	MaskGuard guard;
	const int index = index_of(pin);

	if (index < 0) {
		return false;
	}

	Pin &p = g_pins[index];

	// A push-pull output holds its own level, so outside drive is refused. An open-drain output
	// accepts it.
	if (mode_of(p.cfg) == GPIO_OUTPUT && (p.cfg & GPIO_OPENDRAIN) == 0) {
		return false;
	}

	p.drive = level ? 1 : 0;
	update(index, GpioCause::DRIVE);
	return true;
}

void gpio_release(uint32_t pin)
{
	MaskGuard guard;
	const int index = index_of(pin);

	if (index >= 0) {
		// The pin falls back to its pull resistor: an input with pull-up that was driven low goes
		// high here, recorded as DRIVE.
		g_pins[index].drive = -1;
		update(index, GpioCause::DRIVE);
	}
}

size_t gpio_history(uint32_t pin, GpioRecord *out, size_t max)
{
	MaskGuard guard;
	const int index = index_of(pin);

	if (index < 0) {
		return 0;
	}

	const Pin &p = g_pins[index];
	size_t n = 0;

	for (; n < p.count && n < max; n++) {
		out[n] = p.history[(p.head + n) % GPIO_HISTORY_DEPTH];
	}

	return n;
}

uint32_t gpio_history_dropped(uint32_t pin)
{
	MaskGuard guard;
	const int index = index_of(pin);
	return index < 0 ? 0 : g_pins[index].dropped;
}

bool gpio_add_listener(GpioListener fn, void *arg)
{
	MaskGuard guard;

	for (Listener &l : g_listeners) {
		// Takes the first free of 8 slots and does not look for duplicates. A listener added twice
		// is called twice, and one removal clears both entries.
		if (l.fn == nullptr) {
			l = Listener{fn, arg};
			return true;
		}
	}

	return false;
}

void gpio_remove_listener(GpioListener fn, void *arg)
{
	MaskGuard guard;

	for (Listener &l : g_listeners) {
		if (l.fn == fn && l.arg == arg) {
			l = Listener{};
		}
	}
}

} // namespace emu

extern "C" {

int stm32_configgpio(uint32_t cfgset)
{
	emu::MaskGuard guard;
	return emu::configure(cfgset);
}

void stm32_gpiowrite(uint32_t pinset, bool value)
{
	emu::MaskGuard guard;
	const int index = emu::index_of(pinset);

	if (index >= 0) {
		// The latch is stored in any mode, but configuring the pin as an output later replaces it
		// with the level in the configuration.
		emu::g_pins[index].latch = value;
		emu::update(index, emu::GpioCause::WRITE);
	}
}

bool stm32_gpioread(uint32_t pinset)
{
	return emu::gpio_level(pinset);
}

int stm32_gpiosetevent(uint32_t pinset, bool risingedge, bool fallingedge, bool event,
		       xcpt_t func, void *arg)
{
	emu::MaskGuard guard;
	const int index = emu::index_of(pinset);

	if (index < 0) {
		return -EINVAL;
	}

	const unsigned line_no = static_cast<unsigned>(index % 16);
	emu::Line &line = emu::g_lines[line_no];
	const uint32_t pin_id = emu::id_of(index);

	// No edge or no handler means disarm. The line is cleared only if this pin holds it, so
	// another port's handler survives.
	if (!(risingedge || fallingedge) || func == nullptr) {
		if (line.pin_id == pin_id) {
			line = emu::Line{};
		}

		return 0;
	}

	// Done before the line is replaced: an invalid code leaves the old handler in place, and a
	// level change caused by the set-up itself does not reach the new one.
	const int ret = emu::configure(pinset);

	if (ret < 0) {
		return ret;
	}

	// The last caller wins: a pin on another port that held this line loses it without notice.
	line = emu::Line{true, pin_id, risingedge, fallingedge, event, false, func, arg};
	const int vector = emu::vector_of(line_no);
	// Lines on a shared vector attach the same exti_isr again, which finds the right handler
	// through the pending flags.
	irq_attach(vector, emu::exti_isr, nullptr);
	up_enable_irq(vector);
	return 0;
}

} // extern "C"
