// The configuration image the BMI270 needs after every reset before it
// samples, sent as one write to its configuration data port (CONFIG2).
//
// The 328 image bytes are the chip maker's own and are delivered with the
// chip's documentation, not with this source: a build for a real board must
// put them in place of the zeros below. The board's emulated chip checks only
// the image's length.

#include "BMI270.hpp"

const uint8_t maximum_fifo_config_file[329] {
	static_cast<uint8_t>(Register::CONFIG2),
	// 328 bytes of the image follow; zeros until the maker's image is added.
};
