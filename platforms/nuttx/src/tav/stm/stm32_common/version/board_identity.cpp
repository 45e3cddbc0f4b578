// Unique id, GUID and chip revision from the microcontroller's identity registers.

#include <tav_arch/board_identity.h>

#include <tav_arch/chip.h>

#include <stdio.h>

namespace
{

// Everything is read from the identity registers at each call, with no cached state. The unique-id
// words feed the GUID bytes, which in turn feed the hexadecimal text. Separately, the id code
// splits into a device id and a revision id, which together select the model name, the revision
// letter and the errata text.
constexpr uint32_t STM32_UID_BASE = 0x1FFF7A10;     // three words of unique id
constexpr uint32_t STM32_DBGMCU_IDCODE = 0xE0042000;

// The low 12 bits are the device and the high half is the revision: 0x10070413 gives device 0x413,
// revision 0x1007.
constexpr uint32_t DEVID_MASK = 0x0FFF;
constexpr int REVID_SHIFT = 16;

constexpr int UNKNOWN_REVISION = 0xFFFF;

struct ChipName {
	uint16_t devid;
	const char *name;
};

constexpr ChipName CHIPS[] = {
	{0x410, "STM32F1xx Med"},
	{0x412, "STM32F1xx Low"},
	{0x413, "STM32F40x"},
	{0x414, "STM32F1xx Hi"},
	{0x418, "STM32F1xx Con"},
	{0x419, "STM32F42x"},
	{0x430, "STM32F1xx XL"},
	{0x449, "STM32F74xxx"},
	{0x450, "STM32H7[4|5]xxx"},
	{0x451, "STM32F76xxx"},
};

constexpr uint16_t DEVID_STM32F42X = 0x419;
constexpr uint16_t DEVID_STM32H7 = 0x450;

const char *chip_name(uint32_t devid)
{
	for (const ChipName &c : CHIPS) {
		if (c.devid == devid) {
			return c.name;
		}
	}

	return "STM32F???";
}

// The revision letter; '?' for a revision not in the table.
char revision_letter(uint32_t devid, uint32_t revid)
{
	switch (revid) {
	case 0x1000: return 'A';

	case 0x1001: return 'Z';

	case 0x1003: return 'Y';

	case 0x1007: return '1';

	// This revision id and 0x2003 are shared between families, so the device decides the letter.
	case 0x2001: return (devid == DEVID_STM32H7) ? 'X' : '3';

	case 0x2003: return (devid == DEVID_STM32H7) ? 'V' : '5';

	default: return '?';
	}
}

} // namespace

extern "C" {

void board_get_uuid32(uint32_t words[3])
{
	for (uint32_t i = 0; i < 3; i++) {
		words[i] = getreg32(STM32_UID_BASE + i * sizeof(uint32_t));
	}
}

int board_get_tav_guid(uint8_t guid[TAV_GUID_BYTE_LENGTH])
{
	uint32_t words[3];
	board_get_uuid32(words);

	guid[0] = 0x00;
	guid[1] = 0x01;
	guid[2] = 0;
	guid[3] = 0;
	guid[4] = 0;
	guid[5] = 0;

	uint8_t *p = &guid[6];

	// Word 2 goes first; shifting fixes the byte order whatever the processor's own.
	for (int w = 2; w >= 0; w--) {
		*p++ = static_cast<uint8_t>(words[w] >> 24);
		*p++ = static_cast<uint8_t>(words[w] >> 16);
		*p++ = static_cast<uint8_t>(words[w] >> 8);
		*p++ = static_cast<uint8_t>(words[w]);
	}

	return TAV_GUID_BYTE_LENGTH;
}

int board_get_tav_guid_formated(char *buffer, int size)
{
	if (buffer == nullptr || size <= 0) {
		return 0;
	}

	uint8_t guid[TAV_GUID_BYTE_LENGTH];
	board_get_tav_guid(guid);

	// An odd size holds whole bytes and the terminator; a short buffer gets
	// the last bytes. A buffer longer than all 36 digits starts at byte 0.
	if ((size & 1) == 0) {
		// Size 10 becomes 9, which holds four bytes as eight digits plus the terminator, so output
		// starts at byte 14.
		size--;
	}

	int start = TAV_GUID_BYTE_LENGTH - size / 2;

	// A size of 1000 would give 499 bytes and a start of -481.
	if (start < 0) {
		start = 0;
	}

	int offset = 0;
	// Sizes 1 and 2 leave no room for a byte, so the loop is never entered and this is the only
	// write.
	buffer[0] = '\0';

	// The strict comparison keeps one character free for the terminator that snprintf adds after
	// each pair.
	for (int i = start; i < TAV_GUID_BYTE_LENGTH && offset + 2 < size; i++) {
		snprintf(&buffer[offset], static_cast<size_t>(size - offset), "%02x", guid[i]);
		offset += 2;
	}

	return offset;
}

int board_mcu_version(char *rev, const char **revstr, const char **errata)
{
	const uint32_t idcode = getreg32(STM32_DBGMCU_IDCODE);
	const uint32_t devid = idcode & DEVID_MASK;
	const uint32_t revid = idcode >> REVID_SHIFT;

	const char letter = revision_letter(devid, revid);

	if (rev != nullptr) {
		*rev = letter;
	}

	if (revstr != nullptr) {
		*revstr = chip_name(devid);
	}

	// Revisions missing from the letter table also get the warning on this device, since only two
	// revisions are exempt.
	if (errata != nullptr) {
		*errata = (devid == DEVID_STM32F42X && revid != 0x2001 && revid != 0x2003)
			  ? "This device can only utilize a maximum of 1MB flash safely!" : nullptr;
	}

	// The letter alone decides: an unlisted device with a listed revision still returns that
	// revision.
	return (letter == '?') ? UNKNOWN_REVISION : static_cast<int>(revid);
}

} // extern "C"
