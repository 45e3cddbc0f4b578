// The entry store in on-chip flash sectors. See flashfs.h.

#include "flashfs.h"

#include <crc32/crc32.h>
#include <tav_arch/progmem.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

constexpr uint32_t ENTRY_MAGIC = 0xAA553CC3;

// Header layout (little-endian).
constexpr uint32_t OFFSET_FLAG = 4;
constexpr uint32_t OFFSET_CRC = 6;
constexpr uint32_t OFFSET_SIZE = 10;
constexpr uint32_t OFFSET_TOKEN = 12;
constexpr uint32_t HEADER_SIZE = 16;

constexpr size_t MAX_PADDING = 3;

const sector_descriptor_t *sector_map = nullptr;
uint8_t *working_buffer = nullptr;
size_t working_buffer_size = 0;
bool working_buffer_static = false;

// A checked entry in flash.
struct Entry {
	uint32_t address;
	uint32_t size;      // whole entry
	uint16_t flag;
	unsigned sector;    // index in the map
};

const uint8_t *flash_at(uint32_t address)
{
	return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

uint32_t read32(uint32_t address)
{
	const uint8_t *p = flash_at(address);
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
	       | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t read16(uint32_t address)
{
	const uint8_t *p = flash_at(address);
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
	for (unsigned i = 0; i < 4; i++) {
		p[i] = static_cast<uint8_t>(v >> (8 * i));
	}
}

bool last_sector(unsigned index)
{
	return sector_map[index].address == 0;
}

uint32_t sector_end(const sector_descriptor_t &s)
{
	return (s.address + s.size) & ~static_cast<uint32_t>(3);
}

bool tokens_equal(uint32_t address, flash_file_token_t token)
{
	return memcmp(flash_at(address + OFFSET_TOKEN), token.n, sizeof(token.n)) == 0;
}

// Whether a whole entry with a matching CRC starts at address. A magic word
// whose size does not fit the sector is no entry (a write cut short).
bool entry_at(unsigned sector, uint32_t address, Entry *entry)
{
	const uint32_t end = sector_end(sector_map[sector]);

	if (address + HEADER_SIZE > end || read32(address) != ENTRY_MAGIC) {
		return false;
	}

	const uint32_t size = read16(address + OFFSET_SIZE);

	if (size < HEADER_SIZE || (size & 3) != 0 || size > end - address) {
		return false;
	}

	if (crc32(flash_at(address + OFFSET_SIZE), size - OFFSET_SIZE) != read32(address + OFFSET_CRC)) {
		return false;
	}

	entry->address = address;
	entry->size = size;
	entry->flag = read16(address + OFFSET_FLAG);
	entry->sector = sector;
	return true;
}

bool valid_for(const Entry &e, flash_file_token_t token)
{
	return (e.flag & MaskEntry) == ValidEntry && (e.flag & SizeMask) <= e.size - HEADER_SIZE
	       && tokens_equal(e.address, token);
}

// Calls visit(entry) for every entry with a matching CRC in map order; it
// returns false to stop. Whole entries are jumped over; anything else is
// scanned word by word, so entries behind damaged bytes are still found.
template<typename Visit>
void for_each_entry(Visit visit)
{
	for (unsigned s = 0; !last_sector(s); s++) {
		const uint32_t end = sector_end(sector_map[s]);
		uint32_t address = sector_map[s].address;

		while (address + 4 <= end) {
			Entry e;

			if (entry_at(s, address, &e)) {
				if (!visit(e)) {
					return;
				}

				address += e.size;

			} else {
				address += 4;
			}
		}
	}
}

// The newest valid entry of the token: the last one in map order, since a
// new version is always placed behind the newest one.
bool find_newest(flash_file_token_t token, Entry *newest)
{
	bool found = false;

	for_each_entry([&](const Entry & e) {
		if (valid_for(e, token)) {
			*newest = e;
			found = true;
		}

		return true;
	});

	return found;
}

// Finds the first non-blank word of [address, address + length); false if all are blank.
bool first_used_word(uint32_t address, uint32_t length, uint32_t *used)
{
	for (uint32_t at = address; at < address + length; at += 4) {
		if (read32(at) != 0xFFFFFFFF) {
			*used = at;
			return true;
		}
	}

	return false;
}

bool blank(uint32_t address, uint32_t length)
{
	uint32_t used;
	return !first_used_word(address, length, &used);
}

// A place for `length` bytes in blank flash, searched from `address` in
// sector `sector` onwards (then from the start of each later sector),
// jumping over entries.
struct Place {
	uint32_t address;
	unsigned sector;
};

bool find_free(uint32_t length, unsigned sector, uint32_t address, Place *found)
{
	length &= ~static_cast<uint32_t>(3);

	for (unsigned s = sector; !last_sector(s); s++) {
		const uint32_t end = sector_end(sector_map[s]);

		if (s != sector) {
			address = sector_map[s].address;
		}

		while (address + length <= end) {
			Entry e;

			if (entry_at(s, address, &e)) {
				address += e.size;
				continue;
			}

			uint32_t used;

			if (!first_used_word(address, length, &used)) {
				*found = Place{address, s};
				return true;
			}

			// No start at or before the used word can fit; it may begin an entry.
			address = (used == address) ? address + 4 : used;
		}
	}

	return false;
}

int erase_sector(const sector_descriptor_t &s)
{
	const ssize_t page = up_progmem_getpage(s.address);

	if (page < 0) {
		return static_cast<int>(page);
	}

	if (static_cast<size_t>(page) != s.page) {
		return -EFAULT;
	}

	const ssize_t erased = up_progmem_eraseblock(s.page);

	if (erased != static_cast<ssize_t>(s.size)) {
		return erased < 0 ? static_cast<int>(erased) : -EIO;
	}

	return 0;
}

// Zeroes the flag of every valid entry of the token except the one at keep.
int invalidate_others(flash_file_token_t token, uint32_t keep)
{
	int result = 0;

	for_each_entry([&](const Entry & e) {
		if (e.address != keep && valid_for(e, token)) {
			const uint8_t erased[2] = {0, 0};
			const ssize_t r = up_progmem_write(e.address + OFFSET_FLAG, erased, sizeof(erased));

			if (r != sizeof(erased)) {
				result = r < 0 ? static_cast<int>(r) : -EIO;
				return false;
			}
		}

		return true;
	});

	return result;
}

} // namespace

int parameter_flashfs_init(const sector_descriptor_t *map, uint8_t *buffer, uint16_t size)
{
	parameter_flashfs_free();
	sector_map = map;
	working_buffer = buffer;
	working_buffer_size = (buffer != nullptr) ? size : 0;
	working_buffer_static = buffer != nullptr;

	if (map == nullptr) {
		return -ENXIO;
	}

	Entry e;

	if (find_newest(parameters_token, &e)) {
		return 0;
	}

	const uint32_t empty_entry = working_buffer_static
				     ? ((static_cast<uint32_t>(size) + HEADER_SIZE + 3) & ~static_cast<uint32_t>(3))
				     : HEADER_SIZE;
	Place unused;

	if (find_free(empty_entry, 0, map[0].address, &unused)) {
		return 0;
	}

	return parameter_flashfs_erase();
}

int parameter_flashfs_read(flash_file_token_t token, uint8_t **data, size_t *size)
{
	if (sector_map == nullptr) {
		return -ENXIO;
	}

	Entry e;

	if (!find_newest(token, &e)) {
		return -ENOENT;
	}

	*data = const_cast<uint8_t *>(flash_at(e.address + HEADER_SIZE));
	*size = e.size - HEADER_SIZE - (e.flag & SizeMask);
	return static_cast<int>(*size);
}

int parameter_flashfs_alloc(flash_file_token_t token, uint8_t **buffer, size_t *size)
{
	(void)token;

	if (sector_map == nullptr) {
		return -ENXIO;
	}

	if (working_buffer_static) {
		if (working_buffer_size < HEADER_SIZE + MAX_PADDING + *size) {
			return -ENOMEM;
		}

		*size = working_buffer_size - HEADER_SIZE - MAX_PADDING;

	} else {
		parameter_flashfs_free();
		working_buffer = static_cast<uint8_t *>(malloc(HEADER_SIZE + *size + MAX_PADDING));

		if (working_buffer == nullptr) {
			return -ENOMEM;
		}

		working_buffer_size = HEADER_SIZE + *size + MAX_PADDING;
	}

	memset(working_buffer, 0xFF, working_buffer_size);
	*buffer = working_buffer + HEADER_SIZE;
	return 0;
}

void parameter_flashfs_free()
{
	if (!working_buffer_static && working_buffer != nullptr) {
		free(working_buffer);
		working_buffer = nullptr;
		working_buffer_size = 0;
	}
}

int parameter_flashfs_write(flash_file_token_t token, uint8_t *buffer, size_t size,
			    flashfs_before_erase_t before_erase, void *arg)
{
	if (sector_map == nullptr) {
		return -ENXIO;
	}

	const size_t total = (size + HEADER_SIZE + 3) & ~static_cast<size_t>(3);
	const uint32_t padding = static_cast<uint32_t>(total - HEADER_SIZE - size);

	if (total > 0xFFFF) {
		return -ENOSPC;
	}

	// Blank space behind the newest version, else an erased sector: the one
	// after the newest version's (the same one in a one-sector map).
	Entry newest;
	const bool has_newest = find_newest(token, &newest);
	Place place{};
	const bool placed = has_newest ? find_free(total, newest.sector, newest.address + newest.size, &place)
			    : find_free(total, 0, sector_map[0].address, &place);

	if (!placed) {
		unsigned target = 0;

		if (has_newest && !last_sector(newest.sector + 1)) {
			target = newest.sector + 1;
		}

		const sector_descriptor_t &s = sector_map[target];

		if (s.size < total) {
			return -ENOSPC;
		}

		if (!blank(s.address, static_cast<uint32_t>(total))) {
			if (before_erase != nullptr) {
				before_erase(arg);
			}

			const int erased = erase_sector(s);

			if (erased < 0) {
				return erased;
			}
		}

		place = Place{s.address, target};
	}

	uint8_t *entry = buffer - HEADER_SIZE;
	put32(entry, ENTRY_MAGIC);
	put16(entry + OFFSET_FLAG, static_cast<uint16_t>(ValidEntry + padding));
	put16(entry + OFFSET_SIZE, static_cast<uint16_t>(total));
	memcpy(entry + OFFSET_TOKEN, token.n, sizeof(token.n));
	memset(buffer + size, 0xFF, padding);
	put32(entry + OFFSET_CRC, crc32(entry + OFFSET_SIZE, total - OFFSET_SIZE));

	const ssize_t written = up_progmem_write(place.address, entry, total);

	if (written < 0) {
		return static_cast<int>(written);
	}

	if (static_cast<size_t>(written) < HEADER_SIZE + padding) {
		return static_cast<int>(written);
	}

	// The older versions go only once the new one reads back whole.
	Entry check;

	if (static_cast<size_t>(written) != total || !entry_at(place.sector, place.address, &check)
	    || !valid_for(check, token)) {
		return -EIO;
	}

	const int retired = invalidate_others(token, place.address);

	if (retired < 0) {
		return retired;
	}

	return static_cast<int>(written - HEADER_SIZE - padding);
}

int parameter_flashfs_erase()
{
	if (sector_map == nullptr) {
		return -ENXIO;
	}

	for (unsigned s = 0; !last_sector(s); s++) {
		const int r = erase_sector(sector_map[s]);

		if (r < 0) {
			return r;
		}
	}

	return 0;
}
