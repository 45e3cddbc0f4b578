// Answers about the board's SPI buses, from its table.

#include <tav_platform_common/spi.h>

namespace
{

// Entries with a negative number are skipped, so a caller asking for bus -1 gets null and not an
// unused entry.
const tav_spi_bus_t *find_bus(int bus)
{
	for (const tav_spi_bus_t &entry : tav_spi_buses) {
		if (entry.bus >= 0 && entry.bus == bus) {
			return &entry;
		}
	}

	return nullptr;
}

} // namespace

// A bus missing from the table counts as needing the lock.
extern "C" bool tav_spi_bus_requires_locking(int bus)
{
	const tav_spi_bus_t *entry = find_bus(bus);
	return entry == nullptr || entry->requires_locking;
}

// An unlisted bus counts as external.
extern "C" bool tav_spi_bus_external(int bus)
{
	const tav_spi_bus_t *entry = find_bus(bus);
	return entry == nullptr || entry->is_external;
}
