// Unique id, GUID and chip revision from the identity registers.

#include <tav_arch/board_identity.h>

#include <tav_test/fake_os.h>
#include <emulation/registers.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// One identity register window: fixed words, read-only.
class IdentityWindow : public emu::Peripheral
{
public:
	// Keeps the pointer and does not copy the words, so the array must outlive the window and
	// later changes to it show up in reads.
	explicit IdentityWindow(const uint32_t *words, uint32_t count) : _words(words), _count(count) {}

	// The offset is in bytes, four to a word; reads beyond the last word give 0.
	uint32_t read(uint32_t offset) override { return (offset / 4 < _count) ? _words[offset / 4] : 0; }
	void write(uint32_t, uint32_t) override {}

private:
	const uint32_t *_words;
	uint32_t _count;
};

class BoardIdentityTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(0);
		// The lengths are in bytes: three id words, then one id code word. Both addresses match
		// the ones the code under test reads.
		emu::register_peripheral(0x1FFF7A10, 12, &_uid_window);
		emu::register_peripheral(0xE0042000, 4, &_idcode_window);
	}

	// All twelve bytes differ, so a swapped word or byte changes the result.
	uint32_t _uid[3] {0x00112233, 0x44556677, 0x8899AABB};
	uint32_t _idcode{0x10070413};

private:
	// The windows point at the two members above, which lets a test change the id code without
	// registering again.
	IdentityWindow _uid_window{_uid, 3};
	IdentityWindow _idcode_window{&_idcode, 1};
};

// All 36 digits of the GUID of the fixture's unique id.
const std::string FULL_GUID = "000100000000" "8899aabb" "44556677" "00112233";

} // namespace

TEST_F(BoardIdentityTest, UniqueIdWordsInAddressOrder)
{
	uint32_t words[3] {};
	board_get_uuid32(words);
	// Expected values are written out instead of taken from the fixture, which pins the word
	// order.
	EXPECT_EQ(words[0], 0x00112233u);
	EXPECT_EQ(words[1], 0x44556677u);
	EXPECT_EQ(words[2], 0x8899AABBu);
}

TEST_F(BoardIdentityTest, GuidHoldsTheWordsHighestFirstMostSignificantByteFirst)
{
	uint8_t guid[TAV_GUID_BYTE_LENGTH];
	EXPECT_EQ(board_get_tav_guid(guid), 18);
	const uint8_t expected[18] = {0x00, 0x01, 0, 0, 0, 0,
				      0x88, 0x99, 0xAA, 0xBB, 0x44, 0x55, 0x66, 0x77, 0x00, 0x11, 0x22, 0x33
				     };
	// Compares all 18 bytes, including the fixed six-byte prefix before the id.
	EXPECT_EQ(memcmp(guid, expected, sizeof(expected)), 0);
}

TEST_F(BoardIdentityTest, FormattedGuidKeepsTheLastBytesThatFit)
{
	// Sizes 9 and 10 both give 8 digits, since an even size wastes one character. Size 37 is the
	// smallest that holds all 36 digits and the terminator.
	struct Case {
		int size;
		int written;
	} cases[] = {
		{1, 0}, {2, 0}, {3, 2}, {9, 8}, {10, 8}, {20, 18}, {37, 36}, {38, 36}, {64, 36}, {1000, 36},
	};

	for (const Case &c : cases) {
		// Eight extra characters behind the stated size act as a guard zone that must still be '#'
		// afterwards.
		std::string buf(static_cast<size_t>(c.size) + 8, '#');
		EXPECT_EQ(board_get_tav_guid_formated(&buf[0], c.size), c.written) << c.size;
		// Reading through c_str() stops at the terminator, so a missing one fails here too. Size 3
		// must leave just "33", the last byte of the GUID.
		EXPECT_EQ(std::string(buf.c_str()), FULL_GUID.substr(FULL_GUID.size() - static_cast<size_t>(c.written))) << c.size;
		// Nothing is written past the buffer.
		EXPECT_EQ(buf.substr(static_cast<size_t>(c.size)), std::string(8, '#')) << c.size;
	}

	// With no room even for a terminator, the call must return before its first write.
	char untouched = '#';
	EXPECT_EQ(board_get_tav_guid_formated(&untouched, 0), 0);
	EXPECT_EQ(board_get_tav_guid_formated(&untouched, -5), 0);
	EXPECT_EQ(untouched, '#');
}

TEST_F(BoardIdentityTest, ChipModelRevisionAndErrata)
{
	constexpr const char *ERRATA = "This device can only utilize a maximum of 1MB flash safely!";

	// The rows cover each revision letter, both meanings of 0x2001 and 0x2003, an unlisted device,
	// and unknown revisions with and without errata.
	struct Case {
		uint32_t idcode;
		int result;
		char rev;
		const char *model;
		const char *errata;
	} cases[] = {
		{0x10070413, 0x1007, '1', "STM32F40x", nullptr},
		{0x10000410, 0x1000, 'A', "STM32F1xx Med", nullptr},
		{0x10010412, 0x1001, 'Z', "STM32F1xx Low", nullptr},
		{0x10030414, 0x1003, 'Y', "STM32F1xx Hi", nullptr},
		{0x20010418, 0x2001, '3', "STM32F1xx Con", nullptr},
		{0x20030430, 0x2003, '5', "STM32F1xx XL", nullptr},
		{0x10000419, 0x1000, 'A', "STM32F42x", ERRATA},
		{0x20010419, 0x2001, '3', "STM32F42x", nullptr},
		{0x20030419, 0x2003, '5', "STM32F42x", nullptr},
		{0x20010450, 0x2001, 'X', "STM32H7[4|5]xxx", nullptr},
		{0x20030450, 0x2003, 'V', "STM32H7[4|5]xxx", nullptr},
		{0x10000449, 0x1000, 'A', "STM32F74xxx", nullptr},
		{0x10010451, 0x1001, 'Z', "STM32F76xxx", nullptr},
		{0x10000999, 0x1000, 'A', "STM32F???", nullptr},
		{0x30000413, 0xFFFF, '?', "STM32F40x", nullptr},
		{0x30000419, 0xFFFF, '?', "STM32F42x", ERRATA},
	};

	for (const Case &c : cases) {
		// The registered window reads this member through its pointer, so the next call sees the
		// new id code.
		_idcode = c.idcode;
		char rev = 0;
		const char *model = nullptr;
		// The start value is neither null nor the warning, so a row expecting null passes only if
		// the function really stores null.
		const char *errata = "unset";
		EXPECT_EQ(board_mcu_version(&rev, &model, &errata), c.result) << std::hex << c.idcode;
		EXPECT_EQ(rev, c.rev) << std::hex << c.idcode;
		EXPECT_STREQ(model, c.model) << std::hex << c.idcode;
		// EXPECT_STREQ accepts null on both sides and compares text, not addresses.
		EXPECT_STREQ(errata, c.errata) << std::hex << c.idcode;
	}

	// The errata pointer is optional.
	_idcode = 0x10000419;
	char rev = 0;
	const char *model = nullptr;
	// This id code would produce the warning, so the null check is exercised on the path that has
	// something to report.
	EXPECT_EQ(board_mcu_version(&rev, &model, nullptr), 0x1000);
}
