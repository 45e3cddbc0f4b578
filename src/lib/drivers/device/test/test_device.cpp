// Device identity, the defaults of a device, and devices with and without a path.

#include <drivers/device/CDev.hpp>

#include <gtest/gtest.h>
#include <tav_platform_common/posix.h>

#include <cerrno>

namespace
{

using device::Device;
using device::DeviceId;

TEST(DeviceId, PacksItsFields)
{
	struct Case {
		Device::DeviceBusType bus_type;
		uint8_t bus;
		uint8_t address;
		uint8_t devtype;
		uint32_t devid;
	};
	// In the first row, bus type 1 and bus 1 shifted by 3 form the low byte 0x09; the address 0x76
	// and the type 0x3f follow above it. The MAVLINK row fills the bus field: 6 + (31 << 3) is
	// 0xfe.
	const Case cases[] = {
		{Device::DeviceBusType_I2C, 1, 0x76, 0x3f, 0x003f7609},
		{Device::DeviceBusType_SPI, 2, 0x00, 0x26, 0x00260012},
		{Device::DeviceBusType_SERIAL, 3, 0x00, 0xa5, 0x00a5001d},
		{Device::DeviceBusType_MAVLINK, 31, 0xff, 0xff, 0x00fffffe},
		{Device::DeviceBusType_UNKNOWN, 0, 0, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.devid);
		const DeviceId id(c.bus_type, c.bus, c.address, c.devtype);
		EXPECT_EQ(id.devid(), c.devid);

		const DeviceId back(c.devid);
		EXPECT_EQ(back.bus_type(), c.bus_type);
		EXPECT_EQ(back.bus(), c.bus);
		EXPECT_EQ(back.address(), c.address);
		EXPECT_EQ(back.devtype(), c.devtype);
	}

	// Each setter changes its own field only; a bus above 31 does not spill over.
	DeviceId id(Device::DeviceBusType_I2C, 1, 0x76, 0x3f);
	id.set_devtype(0x60);
	EXPECT_EQ(id.devid(), 0x00607609u);
	// 33 is masked to five bits, which leaves 1, so the low byte stays 0x09.
	id.set_bus(33);
	EXPECT_EQ(id.bus(), 1);
	EXPECT_EQ(id.bus_type(), Device::DeviceBusType_I2C);
	id.set_address(0x5d);
	id.set_bus_type(Device::DeviceBusType_SIMULATION);
	// Bus type 4 with bus 1 still in place gives the low byte 0x0c.
	EXPECT_EQ(id.devid(), 0x00605d0cu);
}

// Device's constructors are protected, so a subclass is needed to create one. It overrides
// nothing, which leaves the base defaults to be tested.
class PlainDevice : public Device
{
public:
	PlainDevice() : Device(0x43, "plain", DeviceBusType_I2C, 1, 0x10) {}
};

TEST(Device, DefaultsAnswerNoDevice)
{
	PlainDevice dev;
	uint8_t buf[2] {};
	unsigned arg = 0;
	EXPECT_EQ(dev.init(), 0);
	EXPECT_EQ(dev.read(0, buf, 2), -ENODEV);
	EXPECT_EQ(dev.write(0, buf, 2), -ENODEV);
	// The error is cut to one byte: with ENODEV at 19, -19 becomes 0xED, which a caller cannot
	// tell from a register holding that value.
	EXPECT_EQ(dev.read_reg(0x40), static_cast<uint8_t>(-ENODEV));
	EXPECT_EQ(dev.write_reg(0x40, 1), -ENODEV);
	EXPECT_EQ(dev.ioctl(1, arg), -ENODEV);
	EXPECT_FALSE(dev.external());

	EXPECT_STREQ(dev.get_name(), "plain");
	EXPECT_EQ(dev.get_device_id(), 0x00431009u);
	EXPECT_EQ(dev.get_device_bus_type(), Device::DeviceBusType_I2C);
	EXPECT_EQ(dev.get_device_bus(), 1);
	EXPECT_EQ(dev.get_device_address(), 0x10);
	dev.set_device_type(0x44);
	EXPECT_EQ(dev.get_device_type(), 0x44);
	// Only bits 16-23 changed; bus type, bus and address are as they were.
	EXPECT_EQ(dev.get_device_id(), 0x00441009u);
}

TEST(DeviceCDev, RegistersOnlyWithAPath)
{
	device::CDev unnamed("unnamed", nullptr);
	// A missing path counts as success here, so drivers without a device file can share the same
	// init().
	EXPECT_EQ(unnamed.init(), 0);
	EXPECT_FALSE(unnamed.registered());

	// The character-device base alone refuses a device without a path.
	EXPECT_EQ(unnamed.cdev::CDev::init(), -ENODEV);

	device::CDev named("named", "/dev/device_cdev_test");
	ASSERT_EQ(named.init(), 0);
	EXPECT_TRUE(named.registered());
	const int fd = tav_open("/dev/device_cdev_test", O_RDWR);
	ASSERT_GE(fd, 0);
	// Cleared first, so that an old errno value cannot satisfy the check below.
	errno = 0;
	EXPECT_EQ(tav_ioctl(fd, 0x7701, 0), -1);
	EXPECT_EQ(errno, ENOTTY);
	EXPECT_EQ(tav_close(fd), 0);

	// Closing more often than opened is refused.
	EXPECT_EQ(named.close(nullptr), -EBADF);
}

TEST(DeviceCDev, FilesOfADestroyedDeviceAnswerNoDevice)
{
	// Allocated on the heap so that it can be destroyed while a file on it is still open.
	auto *dev = new device::CDev("gone", "/dev/device_cdev_gone");
	ASSERT_EQ(dev->init(), 0);
	const int fd = tav_open("/dev/device_cdev_gone", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(dev->open_count(), 1);
	delete dev;

	char c;
	errno = 0;
	// The descriptor outlives the device: reads and ioctls fail with ENODEV, yet closing it still
	// succeeds.
	EXPECT_EQ(tav_read(fd, &c, 1), -1);
	EXPECT_EQ(errno, ENODEV);
	errno = 0;
	EXPECT_EQ(tav_ioctl(fd, 1, 0), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(tav_close(fd), 0);

	errno = 0;
	// Destroying the device also removed its path, so a new open fails with ENOENT instead of
	// ENODEV.
	EXPECT_EQ(tav_open("/dev/device_cdev_gone", O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
