// SPI buses 1..3 over the chip models of the registry. See emulation/chip/spi.h.

#include <emulation/chip/spi.h>

#include <emulation/chip/gpio.h>
#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_guard.h>
#include <emulation/sim/registry.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_arch/stm32_spi.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <semaphore.h>

namespace emu
{
namespace
{

// Bounded record list: the newest N, oldest first.
template <typename T, size_t N>
class Ring
{
public:
	// Only the indices are reset. The old items stay in the array, but copy() stops at _count and
	// never hands them out.
	void clear() { _head = _count = 0; }
	void push(const T &item)
	{
		// With N = 4, _head = 1 and _count = 4 the write goes to (1 + 4) % 4 = 1, the slot of the
		// oldest record, and the else branch then makes slot 2 the oldest.
		_items[(_head + _count) % N] = item;

		if (_count < N) {
			_count++;

		} else {
			_head = (_head + 1) % N;
		}
	}
	// Returns how many records were written. When max is smaller than the count, the newest
	// records are the ones left out.
	size_t copy(T *out, size_t max) const
	{
		size_t n = 0;

		for (; n < _count && n < max; n++) {
			out[n] = _items[(_head + n) % N];
		}

		return n;
	}
private:
	T _items[N] {};
	size_t _head{0};
	size_t _count{0};
};

struct ChipSelect {
	uint32_t devid;
	uint32_t cs_pin;
};

// The bus lock: a binary semaphore. In the board's link the semaphore calls
// are the emulated OS's, so a task waiting for the bus is blocked in an
// emulated wait, as the simulated clock needs.
class BusLock
{
public:
	// Returns 0 or a negative errno. A signal can end sem_wait with EINTR without the semaphore
	// being taken, so only that error is retried.
	int take()
	{
		init();

		while (sem_wait(&_sem) != 0) {
			if (errno != EINTR) {
				return -errno;
			}
		}

		return 0;
	}
	// A count above 0 means the bus is free. Posting then would raise it to 2 and let two takers
	// in at once, hence -EPERM.
	int give()
	{
		init();
		int value = 0;
		sem_getvalue(&_sem, &value);

		if (value > 0) {
			return -EPERM;
		}

		return sem_post(&_sem) == 0 ? 0 : -errno;
	}
	bool held()
	{
		init();
		int value = 0;
		sem_getvalue(&_sem, &value);
		// POSIX allows sem_getvalue to report either 0 or a negative number of waiters for a taken
		// semaphore, so both count as held.
		return value <= 0;
	}
private:
	// Creates the semaphore free (count 1) on first use. Each public method calls this first, and
	// call_once keeps a later call from setting a taken lock back to 1.
	void init()
	{
		std::call_once(_once, [this] { sem_init(&_sem, 0, 1); });
	}

	std::once_flag _once;
	sem_t _sem;
};

struct Bus {
	uint32_t frequency{0};
	uint8_t mode{0};
	uint8_t bits{8};
	bool fail_init{false};
	uint8_t absent_value{0xFF};
	// Transfers still to be corrupted. Only transfers that reach a device count it down.
	unsigned corrupt_left{0};
	// Position in bytes on the wire, not in words: with 16-bit words, index 2 is the high byte of
	// the second word.
	size_t corrupt_index{0};
	uint8_t corrupt_mask{0};
	ChipSelect chip_selects[SPI_CHIP_SELECTS] {};
	size_t chip_select_count{0};
	uint8_t logged[sim::SPI_SLOTS] {};  // violation kinds already logged in the slot's transaction
	Ring<SpiTransfer, SPI_LOG_DEPTH> log;
	Ring<SpiViolation, SPI_VIOLATION_DEPTH> violations;
};

// These arrays are indexed by bus number minus 1. spi_reset() touches only g_bus, so locks and
// handed-out handles outlive a reset.
Bus g_bus[SPI_BUS_COUNT];
BusLock g_lock[SPI_BUS_COUNT];
spi_dev_s g_dev[SPI_BUS_COUNT];
bool g_listening;

bool bus_ok(int bus) { return bus >= 1 && bus <= SPI_BUS_COUNT; }

// The handle's position in g_dev is the bus number: &g_dev[2] gives 3. The pointer must therefore
// come from stm32_spibus_initialize.
int number_of(const spi_dev_s *dev)
{
	return static_cast<int>(dev - g_dev) + 1;
}

void begin(int bus, sim::SpiSlot &slot)
{
	slot.active = true;
	// Clearing the bits lets violation() report each kind again in the new transaction. The
	// subtraction needs a slot from this bus's own array.
	g_bus[bus - 1].logged[&slot - sim::spi_slots(bus)] = 0;
	slot.device->begin(now_us());
}

// Chip-select edges open and close the selected model's transaction.
void on_pin(uint32_t pin_id, void *)
{
	for (int bus = 1; bus <= SPI_BUS_COUNT; bus++) {
		sim::SpiSlot *slot = sim::spi_slot(bus, pin_id);

		if (slot == nullptr) {
			continue;
		}

		// The level is read back from the pin, and slot->active tells whether it is news. A
		// repeated write of the same level neither reopens nor closes a transaction.
		const bool selected = gpio_driven_low(pin_id);

		if (selected && !slot->active) {
			begin(bus, *slot);

		} else if (!selected && slot->active) {
			slot->active = false;
			slot->device->end(now_us());
		}
	}
}

void listen()
{
	// A failed registration leaves the flag false, so the next reset, mapping or bus
	// initialisation tries again.
	if (!g_listening) {
		g_listening = gpio_add_listener(on_pin, nullptr);
	}
}

void violation(int bus, const sim::SpiSlot &slot, SpiViolationKind kind, uint32_t value, uint32_t limit)
{
	Bus &b = g_bus[bus - 1];
	uint8_t &logged = b.logged[&slot - sim::spi_slots(bus)];
	// One bit per kind, so a uint8_t has room for kinds numbered 0 to 7. A bit already set means
	// this transaction has its record.
	const uint8_t bit = static_cast<uint8_t>(1u << static_cast<unsigned>(kind));

	if ((logged & bit) == 0) {
		logged |= bit;
		b.violations.push(SpiViolation{now_us(), slot.cs_pin, kind, value, limit});
	}
}

// Only records; the exchange goes ahead whatever is found. The order of the checks is the order of
// the records when several limits are broken.
void check_limits(int bus, const sim::SpiSlot &slot)
{
	const Bus &b = g_bus[bus - 1];
	const uint8_t mode = slot.device->spiMode();
	const uint32_t max_hz = slot.device->maxClockHz();

	if (b.mode != mode) {
		violation(bus, slot, SpiViolationKind::MODE, b.mode, mode);
	}

	if (b.frequency > max_hz) {
		violation(bus, slot, SpiViolationKind::CLOCK, b.frequency, max_hz);
	}

	if (b.bits != 8) {
		violation(bus, slot, SpiViolationKind::BITS, b.bits, 8);
	}
}

uint8_t tx_byte(const void *tx, size_t i, bool wide)
{
	if (tx == nullptr) {
		return 0xFF;
	}

	if (!wide) {
		return static_cast<const uint8_t *>(tx)[i];
	}

	uint16_t word;
	// memcpy copes with an unaligned buffer. Shifting the word, not indexing its bytes, sends
	// 0x1234 as 0x12, 0x34 on a host of either byte order.
	std::memcpy(&word, static_cast<const uint8_t *>(tx) + (i / 2) * 2, sizeof(word));
	return static_cast<uint8_t>((i % 2) == 0 ? word >> 8 : word);
}

void rx_byte(void *rx, size_t i, bool wide, uint8_t value)
{
	if (rx == nullptr) {
		return;
	}

	if (!wide) {
		static_cast<uint8_t *>(rx)[i] = value;
		return;
	}

	uint8_t *p = static_cast<uint8_t *>(rx) + (i / 2) * 2;
	uint16_t word;
	std::memcpy(&word, p, sizeof(word));
	// Each call replaces one half and keeps the other: 0x5A5A becomes 0xA05A after byte 0 (0xA0)
	// and 0xA0A1 after byte 1 (0xA1).
	word = (i % 2) == 0 ? static_cast<uint16_t>((word & 0x00FF) | (value << 8))
	       : static_cast<uint16_t>((word & 0xFF00) | value);
	std::memcpy(p, &word, sizeof(word));
}

// take() may block, so no MaskGuard is held here, unlike in the setters below.
int op_lock(spi_dev_s *dev, bool lock)
{
	BusLock &l = g_lock[number_of(dev) - 1];
	return lock ? l.take() : l.give();
}

// Goes through the C functions, not straight to table_select, so that a board's own definitions
// take effect.
void op_select(spi_dev_s *dev, uint32_t devid, bool selected)
{
	switch (number_of(dev)) {
	case 1: stm32_spi1select(dev, devid, selected); break;

	case 2: stm32_spi2select(dev, devid, selected); break;

	default: stm32_spi3select(dev, devid, selected); break;
	}
}

// The request is stored and returned unrounded, so check_limits compares exactly what the driver
// asked for.
uint32_t op_setfrequency(spi_dev_s *dev, uint32_t frequency)
{
	MaskGuard guard;
	g_bus[number_of(dev) - 1].frequency = frequency;
	return frequency;
}

void op_setmode(spi_dev_s *dev, spi_mode_e mode)
{
	MaskGuard guard;
	g_bus[number_of(dev) - 1].mode = static_cast<uint8_t>(mode & 3);
}

void op_setbits(spi_dev_s *dev, int nbits)
{
	MaskGuard guard;
	g_bus[number_of(dev) - 1].bits = static_cast<uint8_t>(nbits);
}

uint8_t op_status(spi_dev_s *dev, uint32_t devid)
{
	switch (number_of(dev)) {
	case 1: return stm32_spi1status(dev, devid);

	case 2: return stm32_spi2status(dev, devid);

	default: return stm32_spi3status(dev, devid);
	}
}

void op_exchange(spi_dev_s *dev, const void *txbuffer, void *rxbuffer, size_t nwords)
{
	MaskGuard guard;
	const int bus = number_of(dev);
	Bus &b = g_bus[bus - 1];
	sim::SpiSlot *slots = sim::spi_slots(bus);
	sim::SpiSlot *selected[sim::SPI_SLOTS];
	size_t count = 0;

	for (size_t i = 0; i < sim::SPI_SLOTS; i++) {
		sim::SpiSlot &slot = slots[i];

		if (slot.device == nullptr || !gpio_driven_low(slot.cs_pin)) {
			continue;
		}

		// Attached while already selected: its transaction starts now.
		if (!slot.active) {
			begin(bus, slot);
		}

		check_limits(bus, slot);
		selected[count++] = &slot;
	}

	const bool wide = b.bits > 8;
	// nwords counts words: 2 words at 16 bits are 4 bytes on the wire.
	const size_t bytes = nwords * (wide ? 2 : 1);
	SpiTransfer rec{};
	rec.at_us = now_us();
	rec.devices = static_cast<uint8_t>(count);
	// Under contention this names only the first selected slot in slot order; rec.devices tells
	// that there were more.
	rec.cs_pin = count > 0 ? selected[0]->cs_pin : 0;
	rec.frequency = b.frequency;
	rec.mode = b.mode;
	rec.bits = b.bits;
	rec.bytes = static_cast<uint32_t>(bytes);
	rec.result = count == 0 ? SpiResult::NO_DEVICE : (count > 1 ? SpiResult::CONTENTION : SpiResult::OK);
	const bool corrupt = count > 0 && b.corrupt_left > 0;

	if (corrupt) {
		// The count drops even when the transfer is too short to contain corrupt_index. Such a
		// transfer passes unchanged and is not marked CORRUPTED.
		b.corrupt_left--;
	}

	for (size_t i = 0; i < bytes; i++) {
		const uint8_t mosi = tx_byte(txbuffer, i, wide);
		// 0xFF is the neutral start for the AND below. One device's answer passes unchanged, while
		// two answering 0xA0 and 0xB0 give 0xA0.
		uint8_t miso = count == 0 ? b.absent_value : 0xFF;

		for (size_t d = 0; d < count; d++) {
			miso &= selected[d]->device->exchange(mosi);
		}

		if (corrupt && i == b.corrupt_index) {
			miso ^= b.corrupt_mask;
			// Replaces CONTENTION too, when several devices were selected.
			rec.result = SpiResult::CORRUPTED;
		}

		rx_byte(rxbuffer, i, wide, miso);

		// The record keeps only the first SPI_LOG_BYTES bytes, while rec.bytes holds the full
		// length and the caller's buffer is filled to the end.
		if (i < SPI_LOG_BYTES) {
			rec.mosi[i] = mosi;
			rec.miso[i] = miso;
		}
	}

	b.log.push(rec);
}

const spi_ops_s g_ops = {
	op_lock, op_select, op_setfrequency, op_setmode, op_setbits, op_status, op_exchange,
};

// The emulation's chip selects, from the table.
void table_select(int bus, uint32_t devid, bool selected)
{
	MaskGuard guard;
	const Bus &b = g_bus[bus - 1];

	for (size_t i = 0; i < b.chip_select_count; i++) {
		if (b.chip_selects[i].devid == devid) {
			// Chip selects are active low. The pin change reaches on_pin, which opens or closes
			// the model's transaction.
			stm32_gpiowrite(b.chip_selects[i].cs_pin, !selected);
		}
	}
}

uint8_t table_status(int bus, uint32_t devid)
{
	MaskGuard guard;
	const Bus &b = g_bus[bus - 1];

	for (size_t i = 0; i < b.chip_select_count; i++) {
		if (b.chip_selects[i].devid == devid) {
			// Present means mapped in the table; whether a model is attached to the pin plays no
			// part.
			return SPI_STATUS_PRESENT;
		}
	}

	return 0;
}

} // namespace

void spi_reset()
{
	MaskGuard guard;

	for (Bus &b : g_bus) {
		b.frequency = 0;
		b.mode = 0;
		b.bits = 8;
		b.fail_init = false;
		b.absent_value = 0xFF;
		// Enough to switch corruption off: the index and mask are read only while this is above 0.
		b.corrupt_left = 0;
		b.chip_select_count = 0;
		b.log.clear();
		b.violations.clear();
	}

	listen();
}

bool spi_map_chip_select(int bus, uint32_t devid, uint32_t cs_pin)
{
	MaskGuard guard;

	if (!bus_ok(bus) || g_bus[bus - 1].chip_select_count == SPI_CHIP_SELECTS) {
		return false;
	}

	// The pin starts high, that is deselected. It is configured before the entry is stored, so a
	// failure leaves the table as it was.
	if (stm32_configgpio(GPIO_OUTPUT | GPIO_PUSHPULL | GPIO_OUTPUT_SET | GPIO_PIN_ID(cs_pin)) != 0) {
		return false;
	}

	Bus &b = g_bus[bus - 1];
	b.chip_selects[b.chip_select_count++] = ChipSelect{devid, GPIO_PIN_ID(cs_pin)};
	listen();
	return true;
}

// Acts on later stm32_spibus_initialize calls only; handles already given out keep working.
void spi_fail_initialize(int bus, bool fail)
{
	MaskGuard guard;

	if (bus_ok(bus)) {
		g_bus[bus - 1].fail_init = fail;
	}
}

void spi_set_absent_value(int bus, uint8_t value)
{
	MaskGuard guard;

	if (bus_ok(bus)) {
		g_bus[bus - 1].absent_value = value;
	}
}

// Replaces whatever is left of an earlier request. The byte is XORed, so a mask of 0x10 turns 0xA1
// into 0xB1.
void spi_corrupt_next(int bus, unsigned transfers, size_t byte_index, uint8_t xor_mask)
{
	MaskGuard guard;

	if (bus_ok(bus)) {
		Bus &b = g_bus[bus - 1];
		b.corrupt_left = transfers;
		b.corrupt_index = byte_index;
		b.corrupt_mask = xor_mask;
	}
}

SpiSettings spi_settings(int bus)
{
	if (!bus_ok(bus)) {
		return SpiSettings{};
	}

	// Sampled before the mask is taken, so this flag may be slightly older than the other fields.
	const bool locked = g_lock[bus - 1].held();
	MaskGuard guard;
	const Bus &b = g_bus[bus - 1];
	return SpiSettings{b.frequency, b.mode, b.bits, locked};
}

size_t spi_log(int bus, SpiTransfer *out, size_t max)
{
	MaskGuard guard;
	return bus_ok(bus) ? g_bus[bus - 1].log.copy(out, max) : 0;
}

size_t spi_violations(int bus, SpiViolation *out, size_t max)
{
	MaskGuard guard;
	return bus_ok(bus) ? g_bus[bus - 1].violations.copy(out, max) : 0;
}

} // namespace emu

extern "C" {

spi_dev_s *stm32_spibus_initialize(int bus)
{
	emu::MaskGuard guard;

	// bus_ok comes first because the index is valid only for buses 1 to 3.
	if (!emu::bus_ok(bus) || emu::g_bus[bus - 1].fail_init) {
		return nullptr;
	}

	emu::listen();
	spi_dev_s *dev = &emu::g_dev[bus - 1];
	dev->ops = &emu::g_ops;
	return dev;
}

// Replaced by the board's definitions when it provides them.
__attribute__((weak)) void stm32_spi1select(spi_dev_s *, uint32_t devid, bool selected)
{
	emu::table_select(1, devid, selected);
}

__attribute__((weak)) void stm32_spi2select(spi_dev_s *, uint32_t devid, bool selected)
{
	emu::table_select(2, devid, selected);
}

__attribute__((weak)) void stm32_spi3select(spi_dev_s *, uint32_t devid, bool selected)
{
	emu::table_select(3, devid, selected);
}

__attribute__((weak)) uint8_t stm32_spi1status(spi_dev_s *, uint32_t devid)
{
	return emu::table_status(1, devid);
}

__attribute__((weak)) uint8_t stm32_spi2status(spi_dev_s *, uint32_t devid)
{
	return emu::table_status(2, devid);
}

__attribute__((weak)) uint8_t stm32_spi3status(spi_dev_s *, uint32_t devid)
{
	return emu::table_status(3, devid);
}

} // extern "C"
