// A device with an optional path.

#include "CDev.hpp"

namespace device
{

int CDev::init()
{
	if (get_devname() == nullptr) {
		return 0;
	}

	return cdev::CDev::init();
}

} // namespace device
