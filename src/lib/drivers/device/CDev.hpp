#pragma once

// A device with an optional path in the device tree: the device identity of
// Device and the file operations of the character-device base.

#include "Device.hpp"

#include <cdev/CDev.hpp>

namespace device
{

class CDev : public Device, public cdev::CDev
{
public:
	// `devname` null: the device is never registered.
	CDev(const char *name, const char *devname) : Device(name), cdev::CDev(devname) {}
	~CDev() override = default;

	// Registers the path when there is one; 0 without a path.
	int init() override;

	// Both families of operations stay reachable by name.
	using Device::ioctl;
	using Device::read;
	using Device::write;
	using cdev::CDev::ioctl;
	using cdev::CDev::read;
	using cdev::CDev::write;
};

} // namespace device
