// The CRC against values of an independent implementation (crcmod with the
// reflected polynomial, initial value 0 and no final inversion), and chaining.

#include <crc32/crc32.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

uint32_t crcOf(const std::string &s)
{
	return crc32(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

} // namespace

TEST(Crc32, MatchesIndependentValues)
{
	struct Case {
		std::string data;
		uint32_t crc;
	};

	std::string all_bytes;

	for (int i = 0; i < 256; i++) {
		all_bytes.push_back(static_cast<char>(i));
	}

	const Case cases[] = {
		{"", 0x00000000u},
		{"123456789", 0x2DFD2D88u},
		{"MC_ROLL_P", 0x38BD5D2Au},
		{all_bytes, 0x2493092Bu},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(crcOf(c.data), c.crc) << c.data;
	}
}

TEST(Crc32, ChainsAcrossChunks)
{
	const std::string whole = "MC_ROLL_P\x01\x02\x03\x04MPC_XY_P";
	const auto *bytes = reinterpret_cast<const uint8_t *>(whole.data());

	for (size_t split = 0; split <= whole.size(); split++) {
		const uint32_t first = crc32(bytes, split);
		EXPECT_EQ(crc32part(bytes + split, whole.size() - split, first), crcOf(whole)) << split;
	}

	// Any starting value is continued as given, with no inversion.
	const uint8_t parm[] = {'p', 'a', 'r', 'm'};
	EXPECT_EQ(crc32part(parm, sizeof(parm), 0x12345678u), 0x82095FD4u);
}
