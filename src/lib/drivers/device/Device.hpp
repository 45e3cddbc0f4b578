#pragma once

// Base of every device-like object: a name and the packed 32-bit identity
// that sensors report and calibrations are keyed by, with register and
// block access that bus devices fill in.

#include <tav_platform_common/log.h>

#include <errno.h>
#include <stdint.h>

// Debug lines of a device's own code (probe, start), printed while its
// debug output is on (set_debug_enabled).
#define DEVICE_DEBUG(...) \
	do { \
		if (_debug_enabled) { \
			tav_log_raw(TAV_LOG_LEVEL_INFO, __VA_ARGS__); \
		} \
	} while (0)

namespace device
{

class Device
{
public:
	// Where a device is attached (bits 0-2 of its identity).
	enum DeviceBusType : uint8_t {
		DeviceBusType_UNKNOWN    = 0,
		DeviceBusType_I2C        = 1,
		DeviceBusType_SPI        = 2,
		DeviceBusType_UAVCAN     = 3,
		DeviceBusType_SIMULATION = 4,
		DeviceBusType_SERIAL     = 5,
		DeviceBusType_MAVLINK    = 6,
	};

	// Bits 0-2 bus type, 3-7 bus number, 8-15 address (I2C address, or bits
	// 8-15 of an SPI device id), 16-23 device type, 24-31 zero.
	class DeviceId
	{
	public:
		constexpr DeviceId() = default;
		constexpr explicit DeviceId(uint32_t devid) : _devid(devid) {}
		constexpr DeviceId(DeviceBusType bus_type, uint8_t bus, uint8_t address, uint8_t devtype) :
			_devid((static_cast<uint32_t>(bus_type) & 0x7u) | ((static_cast<uint32_t>(bus) & 0x1fu) << 3) |
			       (static_cast<uint32_t>(address) << 8) | (static_cast<uint32_t>(devtype) << 16)) {}

		constexpr uint32_t devid() const { return _devid; }
		constexpr DeviceBusType bus_type() const { return static_cast<DeviceBusType>(_devid & 0x7u); }
		constexpr uint8_t bus() const { return static_cast<uint8_t>((_devid >> 3) & 0x1fu); }
		constexpr uint8_t address() const { return static_cast<uint8_t>(_devid >> 8); }
		constexpr uint8_t devtype() const { return static_cast<uint8_t>(_devid >> 16); }

		void set_bus_type(DeviceBusType bus_type) { _devid = (_devid & ~0x7u) | (static_cast<uint32_t>(bus_type) & 0x7u); }
		void set_bus(uint8_t bus) { _devid = (_devid & ~0xf8u) | ((static_cast<uint32_t>(bus) & 0x1fu) << 3); }
		void set_address(uint8_t address) { _devid = (_devid & ~0xff00u) | (static_cast<uint32_t>(address) << 8); }
		void set_devtype(uint8_t devtype) { _devid = (_devid & ~0xff0000u) | (static_cast<uint32_t>(devtype) << 16); }

	private:
		uint32_t _devid{0};
	};

	virtual ~Device() = default;

	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	virtual int init() { return 0; }

	// Block access at an offset (a register address for bus devices).
	virtual int read(unsigned offset, void *data, unsigned count) { (void)offset; (void)data; (void)count; return -ENODEV; }
	virtual int write(unsigned offset, void *data, unsigned count) { (void)offset; (void)data; (void)count; return -ENODEV; }

	// One register; a failed read returns -ENODEV as a byte.
	virtual uint8_t read_reg(unsigned reg) { (void)reg; return static_cast<uint8_t>(-ENODEV); }
	virtual int write_reg(unsigned reg, uint8_t value) { (void)reg; (void)value; return -ENODEV; }

	virtual int ioctl(unsigned operation, unsigned &arg) { (void)operation; (void)arg; return -ENODEV; }

	// True when the device sits on a bus outside the board.
	virtual bool external() const { return false; }

	uint32_t get_device_id() const { return _device_id.devid(); }
	DeviceBusType get_device_bus_type() const { return _device_id.bus_type(); }
	uint8_t get_device_bus() const { return _device_id.bus(); }
	uint8_t get_device_address() const { return _device_id.address(); }
	uint8_t get_device_type() const { return _device_id.devtype(); }

	// Replaces the device-type byte of the identity.
	void set_device_type(uint8_t devtype) { _device_id.set_devtype(devtype); }

	const char *get_name() const { return _name; }

	// Debug lines of the bus classes are printed only while this is on.
	void set_debug_enabled(bool enabled) { _debug_enabled = enabled; }

protected:
	explicit Device(const char *name) : _name(name) {}

	Device(uint8_t devtype, const char *name, DeviceBusType bus_type, uint8_t bus, uint8_t address) :
		_device_id(bus_type, bus, address, devtype), _name(name) {}

	void set_device_bus_type(DeviceBusType bus_type) { _device_id.set_bus_type(bus_type); }
	void set_device_bus(uint8_t bus) { _device_id.set_bus(bus); }
	void set_device_address(uint8_t address) { _device_id.set_address(address); }
	void set_device_id(uint32_t devid) { _device_id = DeviceId(devid); }

	DeviceId _device_id;
	const char *_name;
	bool _debug_enabled{false};
};

using DeviceId = Device::DeviceId;

} // namespace device
