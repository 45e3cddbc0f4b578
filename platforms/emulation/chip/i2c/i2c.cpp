// I2C buses 1..3 over the chip models of the registry. See emulation/chip/i2c.h.

#include <emulation/chip/i2c.h>

#include <emulation/clock.h>
#include <emulation/irq.h>
#include <emulation/mask_guard.h>
#include <emulation/sim/registry.h>
#include <tav_arch/stm32_i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace emu
{
namespace
{

// Carries I2C transfers to simulated chips and keeps a state per bus that tests can inspect and
// steer. A caller gets its device from stm32_i2cbus_initialize, and the ops table leads to
// op_transfer, which checks the whole message list, takes up one injected fault if any are left,
// then sends and logs message by message. Bus n is at index n - 1, and the entry points hold a
// MaskGuard while they use it. The log is a ring in which log_head is the oldest record and
// log_count the number of valid ones.
struct Bus {
	int handles{0};
	uint32_t frequency{0};
	unsigned resets{0};
	I2cFault fault{I2cFault::NONE};
	unsigned fault_left{0};
	uint8_t fault_mask{0};
	I2cMessageRecord log[I2C_LOG_DEPTH] {};
	size_t log_head{0};
	size_t log_count{0};
};

Bus g_bus[I2C_BUS_COUNT];
// One device per bus, shared by all holders of a handle. Its address is what identifies the bus,
// so a copy of the struct would not be recognised.
i2c_master_s g_dev[I2C_BUS_COUNT];

bool bus_ok(int bus) { return bus >= 1 && bus <= I2C_BUS_COUNT; }

// Gives 1 to 3, or 0 for null and for pointers that are not one of the devices above. Callers have
// to test for 0 before they index with the result minus 1.
int number_of(const i2c_master_s *dev)
{
	for (int i = 0; i < I2C_BUS_COUNT; i++) {
		if (dev == &g_dev[i]) {
			return i + 1;
		}
	}

	return 0;
}

void push(Bus &b, const I2cMessageRecord &rec)
{
	// In a full ring this slot is the oldest record. With log_head 5 and log_count 256 the new
	// record goes to slot 5, and log_head then moves to 6.
	b.log[(b.log_head + b.log_count) % I2C_LOG_DEPTH] = rec;

	if (b.log_count < I2C_LOG_DEPTH) {
		b.log_count++;

	} else {
		b.log_head = (b.log_head + 1) % I2C_LOG_DEPTH;
	}
}

int check(const i2c_msg_s *msgs, int count)
{
	if (msgs == nullptr || count <= 0) {
		return -EINVAL;
	}

	for (int i = 0; i < count; i++) {
		const i2c_msg_s &m = msgs[i];
		const bool read = (m.flags & I2C_M_READ) != 0;

		// A null buffer is accepted with length 0, which makes an address probe possible.
		if ((m.flags & ~I2C_M_READ) != 0 || m.addr > 0x7F || m.length < 0
		    || (m.length > 0 && m.buffer == nullptr) || (m.addr == 0 && read)) {
			return -EINVAL;
		}
	}

	return 0;
}

// One message to the model(s); returns 0 or the error that ends the transfer.
int send(int bus, const i2c_msg_s &m, bool corrupt, uint8_t mask, I2cMessageRecord &rec)
{
	const uint64_t now = now_us();
	const size_t n = static_cast<size_t>(m.length);

	if (m.addr == 0) {
		sim::I2cDevice *devices[sim::I2C_SLOTS];
		const size_t count = sim::i2c_devices(bus, devices, sim::I2C_SLOTS);
		rec.general_call = true;
		rec.reached = static_cast<uint8_t>(count);

		// An empty general call has no byte to hand over, but is still acknowledged if a model is
		// present.
		if (n > 0) {
			for (size_t i = 0; i < count; i++) {
				devices[i]->generalCall(corrupt ? static_cast<uint8_t>(m.buffer[0] ^ mask) : m.buffer[0]);
			}
		}

		return count > 0 ? 0 : -ENXIO;
	}

	sim::I2cDevice *device = sim::i2c_device(bus, static_cast<uint8_t>(m.addr));

	if (device == nullptr) {
		return -ENXIO;
	}

	if (rec.read) {
		const int got = device->read(m.buffer, n, now);

		if (got < 0) {
			return -EIO;
		}

		// With n = 4 and got = 2, bytes 2 and 3 become 0xFF. The min keeps the start of the fill
		// inside the buffer if a model reports more than n.
		std::fill(m.buffer + std::min(n, static_cast<size_t>(got)), m.buffer + n, 0xFF);

		if (corrupt && n > 0) {
			m.buffer[0] ^= mask;
		}

		return 0;
	}

	if (corrupt && n > 0) {
		// The XOR is done on a copy because the buffer belongs to the caller, who must find it
		// unchanged.
		std::vector<uint8_t> copy(m.buffer, m.buffer + n);
		copy[0] ^= mask;
		return device->write(copy.data(), n, now) < 0 ? -EIO : 0;
	}

	return device->write(m.buffer, n, now) < 0 ? -EIO : 0;
}

int op_transfer(i2c_master_s *dev, i2c_msg_s *msgs, int count)
{
	MaskGuard guard;
	const int bus = number_of(dev);

	if (bus == 0) {
		return -EINVAL;
	}

	Bus &b = g_bus[bus - 1];
	int ret = check(msgs, count);

	if (ret < 0) {
		return ret;
	}

	if (b.handles == 0) {
		return -ENODEV;
	}

	I2cFault fault = I2cFault::NONE;

	// Reached only after the checks above, so a refused list or a bus without handles does not use
	// up a fault. One transfer takes one, however many messages it has.
	if (b.fault_left > 0) {
		b.fault_left--;
		fault = b.fault;
	}

	for (int i = 0; i < count; i++) {
		const i2c_msg_s &m = msgs[i];
		I2cMessageRecord rec{};
		rec.at_us = now_us();
		rec.frequency = m.frequency;
		rec.addr = static_cast<uint8_t>(m.addr);
		rec.read = (m.flags & I2C_M_READ) != 0;
		rec.repeated_start = i > 0;
		rec.length = static_cast<uint32_t>(m.length);
		b.frequency = m.frequency;

		if (i == 0 && fault == I2cFault::NACK) {
			ret = -ENXIO;

		} else if (i == 0 && fault == I2cFault::TIMEOUT) {
			ret = -ETIMEDOUT;

		} else {
			ret = send(bus, m, fault == I2cFault::CORRUPT && i == count - 1, b.fault_mask, rec);
		}

		if (ret == 0) {
			const size_t kept = std::min(static_cast<size_t>(m.length), I2C_LOG_BYTES);

			if (kept > 0) {
				std::memcpy(rec.data, m.buffer, kept);
			}

			// For a read, send has already changed the buffer copied above. For a write it changed
			// only its own copy, so the XOR is repeated here to log what was on the wire.
			if (!rec.read && fault == I2cFault::CORRUPT && i == count - 1 && kept > 0) {
				rec.data[0] ^= b.fault_mask;
			}
		}

		rec.result = ret;
		// Logged before the early return, so the message that ended a transfer is the last one in
		// the log.
		push(b, rec);

		if (ret < 0) {
			return ret;
		}
	}

	return 0;
}

int op_reset(i2c_master_s *dev)
{
	MaskGuard guard;
	const int bus = number_of(dev);

	// Needs no handle and touches nothing but the counter. An unknown device also gets 0.
	if (bus != 0) {
		g_bus[bus - 1].resets++;
	}

	return 0;
}

const i2c_ops_s g_ops = {op_transfer, op_reset};

} // namespace

void i2c_reset()
{
	MaskGuard guard;

	for (Bus &b : g_bus) {
		// Devices obtained earlier get -ENODEV on transfers until the bus is initialised again.
		b.handles = 0;
		b.frequency = 0;
		b.resets = 0;
		b.fault = I2cFault::NONE;
		b.fault_left = 0;
		b.log_head = 0;
		// The old records stay in the array, but a count of 0 hides them.
		b.log_count = 0;
	}
}

void i2c_inject_fault(int bus, I2cFault kind, unsigned transfers, uint8_t xor_mask)
{
	MaskGuard guard;

	if (bus_ok(bus)) {
		Bus &b = g_bus[bus - 1];
		b.fault = kind;
		b.fault_left = kind == I2cFault::NONE ? 0 : transfers;
		b.fault_mask = xor_mask;
	}
}

size_t i2c_log(int bus, I2cMessageRecord *out, size_t max)
{
	MaskGuard guard;

	if (!bus_ok(bus)) {
		return 0;
	}

	const Bus &b = g_bus[bus - 1];
	size_t n = 0;

	for (; n < b.log_count && n < max; n++) {
		out[n] = b.log[(b.log_head + n) % I2C_LOG_DEPTH];
	}

	return n;
}

uint32_t i2c_frequency(int bus)
{
	MaskGuard guard;
	return bus_ok(bus) ? g_bus[bus - 1].frequency : 0;
}

unsigned i2c_resets(int bus)
{
	MaskGuard guard;
	return bus_ok(bus) ? g_bus[bus - 1].resets : 0;
}

int i2c_handles(int bus)
{
	MaskGuard guard;
	return bus_ok(bus) ? g_bus[bus - 1].handles : 0;
}

} // namespace emu

extern "C" {

i2c_master_s *stm32_i2cbus_initialize(int bus)
{
	emu::MaskGuard guard;

	if (!emu::bus_ok(bus)) {
		return nullptr;
	}

	emu::g_bus[bus - 1].handles++;
	i2c_master_s *dev = &emu::g_dev[bus - 1];
	dev->ops = &emu::g_ops;
	return dev;
}

int stm32_i2cbus_uninitialize(i2c_master_s *dev)
{
	emu::MaskGuard guard;
	const int bus = emu::number_of(dev);

	// Refusing a surplus release keeps the count from going negative, which op_transfer would take
	// for a held bus.
	if (bus == 0 || emu::g_bus[bus - 1].handles == 0) {
		return -EINVAL;
	}

	emu::g_bus[bus - 1].handles--;
	return 0;
}

} // extern "C"
