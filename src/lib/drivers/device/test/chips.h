#pragma once

// Small chip models for the device-class tests. They are built in their own
// file, with the type information the emulation's classes carry, apart from
// the tests that derive from the firmware's classes (built without it).

#include <emulation/sim/device.h>

#include <vector>

namespace test_chips
{

// Remembers what is written; answers reads with 0xA0, 0xA1, ...
class I2cMemory : public emu::sim::I2cDevice
{
public:
	int write(const uint8_t *d, size_t n, hrt_abstime now) override;
	int read(uint8_t *d, size_t n, hrt_abstime now) override;

	std::vector<uint8_t> written;
};

// Answers each byte with its complement; notes whether the bus lock was
// held during the exchange.
class SpiComplement : public emu::sim::SpiDevice
{
public:
	explicit SpiComplement(int bus) : _bus(bus) {}

	void begin(hrt_abstime now) override;
	uint8_t exchange(uint8_t mosi) override;
	void end(hrt_abstime now) override;

	std::vector<uint8_t> received;
	int transactions{0};
	bool locked_during_exchange{false};

private:
	int _bus;
};

} // namespace test_chips
