#include "crc32.h"

namespace
{

struct Crc32Table {
	uint32_t entry[256];

	constexpr Crc32Table() : entry()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;

			for (int bit = 0; bit < 8; bit++) {
				c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
			}

			entry[i] = c;
		}
	}
};

// Computed by the compiler: the table lives in flash with the program.
constexpr Crc32Table table{};

} // namespace

uint32_t crc32part(const uint8_t *src, size_t len, uint32_t crc32val)
{
	for (size_t i = 0; i < len; i++) {
		crc32val = table.entry[(crc32val ^ src[i]) & 0xffu] ^ (crc32val >> 8);
	}

	return crc32val;
}

uint32_t crc32(const uint8_t *src, size_t len)
{
	return crc32part(src, len, 0);
}
