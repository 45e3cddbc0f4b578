// The ICM-42688-P model driven through the SPI bus model on the fake clock:
// banks, identity, read-back, reset, FIFO packets, watermark edges and knobs.

#include <emulation/chip/gpio.h>
#include <emulation/chip/spi.h>
#include <emulation/sim/icm42688p.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_arch/stm32_spi.h>

#include <tav_test/fake_os.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using emu::sim::Icm42688p;
namespace world = emu::sim::world;

constexpr uint32_t PC3 = GPIO_PORTC | GPIO_PIN3;
constexpr uint32_t PC4 = GPIO_PORTC | GPIO_PIN4;
constexpr uint32_t DRDY = GPIO_INPUT | GPIO_FLOAT | GPIO_EXTI | PC4;
constexpr uint32_t DEVID = 0x10000026;
constexpr int BUS = 2;

struct Packet {
	uint8_t header;
	int32_t accel[3];     // 20-bit
	int32_t gyro[3];      // 20-bit
	int16_t accel16[3];
	int16_t gyro16[3];
	int16_t temperature;
	uint16_t timestamp;
};

int32_t sign20(int32_t v)
{
	return (v & 0x80000) ? v - 0x100000 : v;
}

Packet parse(const uint8_t *p)
{
	Packet k{};
	k.header = p[0];

	for (int i = 0; i < 3; i++) {
		k.accel16[i] = static_cast<int16_t>((p[1 + 2 * i] << 8) | p[2 + 2 * i]);
		k.gyro16[i] = static_cast<int16_t>((p[7 + 2 * i] << 8) | p[8 + 2 * i]);
		k.accel[i] = sign20((p[1 + 2 * i] << 12) | (p[2 + 2 * i] << 4) | (p[17 + i] >> 4));
		k.gyro[i] = sign20((p[7 + 2 * i] << 12) | (p[8 + 2 * i] << 4) | (p[17 + i] & 0x0F));
	}

	k.temperature = static_cast<int16_t>((p[13] << 8) | p[14]);
	k.timestamp = static_cast<uint16_t>((p[15] << 8) | p[16]);
	return k;
}

class Icm42688pModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fake_os::reset(1000);
		emu::gpio_reset();
		emu::spi_reset();
		emu::sim::detach_all();
		world::reset();
		world::set_noise(0.f, 0.f);
		ASSERT_TRUE(emu::spi_map_chip_select(BUS, DEVID, PC3));
		ASSERT_TRUE(emu::sim::attach_spi(BUS, PC3, &chip));
		chip.power_on(fake_os::now());
		ASSERT_EQ(stm32_gpiosetevent(DRDY, false, true, false, &Icm42688pModelTest::on_edge, this), 0);
		dev = stm32_spibus_initialize(BUS);
		ASSERT_NE(dev, nullptr);
		SPI_SETFREQUENCY(dev, 24000000);
		SPI_SETMODE(dev, SPIDEV_MODE3);
		SPI_SETBITS(dev, 8);
	}

	void TearDown() override
	{
		stm32_gpiosetevent(DRDY, false, false, false, nullptr, nullptr);
		emu::sim::detach_all();
		world::reset();
		emu::SpiViolation v[4];
		EXPECT_EQ(emu::spi_violations(BUS, v, 4), 0u);
		EXPECT_EQ(fake_os::mask_depth(), 0u);
	}

	static int on_edge(int, void *, void *arg)
	{
		static_cast<Icm42688pModelTest *>(arg)->edges.push_back(fake_os::now());
		return 0;
	}

	std::vector<uint8_t> transfer(std::vector<uint8_t> tx)
	{
		std::vector<uint8_t> rx(tx.size(), 0);
		SPI_SELECT(dev, DEVID, true);
		SPI_EXCHANGE(dev, tx.data(), rx.data(), tx.size());
		SPI_SELECT(dev, DEVID, false);
		return rx;
	}

	uint8_t read(uint8_t reg) { return transfer({static_cast<uint8_t>(reg | 0x80), 0})[1]; }
	void write(uint8_t reg, uint8_t value) { transfer({reg, value}); }
	void bank(uint8_t b) { write(Icm42688p::REG_BANK_SEL, b); }

	// What the driver does to stream: sensors on, FIFO stop-on-full with
	// 20-bit packets, watermark, INT1 active low latched on the threshold.
	void stream(uint16_t watermark_bytes, uint8_t int_config = 0x06)
	{
		write(Icm42688p::PWR_MGMT0, 0x0F);
		write(Icm42688p::INT_CONFIG, int_config);
		write(Icm42688p::FIFO_CONFIG1, 0x37);
		write(Icm42688p::FIFO_CONFIG2, static_cast<uint8_t>(watermark_bytes & 0xFF));
		write(Icm42688p::FIFO_CONFIG3, static_cast<uint8_t>((watermark_bytes >> 8) & 0x0F));
		write(Icm42688p::INT_SOURCE0, 0x04);
		write(Icm42688p::FIFO_CONFIG, 0xC0);
	}

	uint16_t count()
	{
		const auto rx = transfer({0xAE, 0, 0});
		return static_cast<uint16_t>((rx[1] << 8) | rx[2]);
	}

	struct Burst {
		uint8_t status;
		uint16_t count;
		std::vector<Packet> packets;
		std::vector<uint8_t> raw;
	};

	Burst burst(size_t packets)
	{
		std::vector<uint8_t> tx(4 + 20 * packets, 0);
		tx[0] = 0xAD;
		Burst b;
		b.raw = transfer(tx);
		b.status = b.raw[1];
		b.count = static_cast<uint16_t>((b.raw[2] << 8) | b.raw[3]);

		for (size_t i = 0; i < packets; i++) {
			b.packets.push_back(parse(&b.raw[4 + 20 * i]));
		}

		return b;
	}

	Icm42688p chip{DRDY};
	spi_dev_s *dev{nullptr};
	std::vector<uint64_t> edges;
};

TEST_F(Icm42688pModelTest, IdentityAndBanks)
{
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x47);
	EXPECT_EQ(read(Icm42688p::REG_BANK_SEL), 0);

	// Another bank answers its own 0x75 and still has REG_BANK_SEL.
	for (uint8_t b = 1; b <= 4; b++) {
		bank(b);
		EXPECT_EQ(read(Icm42688p::REG_BANK_SEL), b);
		EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x00) << int(b);
	}

	bank(0);
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x47);

	chip.set_identity(0x12);
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x12);

	chip.set_variant(Icm42688p::Variant::ICM42686P);
	chip.power_on(fake_os::now());
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x44);
}

TEST_F(Icm42688pModelTest, ConfiguredRegistersReadBackExactly)
{
	struct Case {
		uint8_t bank, reg, value;
	};
	const Case cases[] = {
		{0, 0x14, 0x06}, {0, 0x16, 0xC0}, {0, 0x4D, 0x04}, {0, 0x4E, 0x0F}, {0, 0x4F, 0x03}, {0, 0x50, 0x03},
		{0, 0x51, 0x12}, {0, 0x52, 0x00}, {0, 0x53, 0x05}, {0, 0x54, 0x3D}, {0, 0x5F, 0x37}, {0, 0x60, 0x90},
		{0, 0x61, 0x01}, {0, 0x63, 0x08}, {0, 0x64, 0x00}, {0, 0x65, 0x04},
		{1, 0x0B, 0xA0}, {1, 0x0C, 0x0D}, {1, 0x0D, 0xAA}, {1, 0x0E, 0x80}, {1, 0x7B, 0x04},
		{2, 0x03, 0x1A}, {2, 0x04, 0xAA}, {2, 0x05, 0x80},
	};

	for (const Case &c : cases) {
		bank(c.bank);
		write(c.reg, c.value);
		EXPECT_EQ(read(c.reg), c.value) << int(c.bank) << ":" << int(c.reg);
		EXPECT_EQ(chip.reg(c.bank, c.reg), c.value);
	}

	// Reads advance through the bank: 0x4D.. in one transaction.
	bank(0);
	const auto rx = transfer({0x80 | 0x4D, 0, 0, 0});
	EXPECT_EQ(rx[1], 0x04);
	EXPECT_EQ(rx[2], 0x0F);
	EXPECT_EQ(rx[3], 0x03);

	// A register that does not hold its value.
	chip.set_stuck_register(1, 0x0C, 0x00);
	chip.set_flipped_register(0, 0x50, 0x08);
	bank(1);
	write(0x0C, 0x0D);
	EXPECT_EQ(read(0x0C), 0x00);
	bank(0);
	EXPECT_EQ(read(0x50), 0x0B);
	chip.clear_register_faults();
	EXPECT_EQ(read(0x50), 0x03);
}

TEST_F(Icm42688pModelTest, SoftResetRestoresTheChipAndReportsCompletion)
{
	const uint8_t reset_gyro_config0 = read(0x4F);
	EXPECT_EQ(read(Icm42688p::INT_STATUS), 0x00);
	stream(400);
	write(0x4F, 0x03);
	fake_os::advance(1000);
	EXPECT_GT(count(), 0);
	bank(2);

	write(Icm42688p::DEVICE_CONFIG, 0x01);   // bank 2 has no DEVICE_CONFIG: nothing
	EXPECT_EQ(chip.soft_resets(), 0u);
	bank(0);
	write(Icm42688p::DEVICE_CONFIG, 0x01);
	EXPECT_EQ(chip.soft_resets(), 1u);
	EXPECT_EQ(read(Icm42688p::DEVICE_CONFIG), 0x00);
	EXPECT_EQ(read(0x4F), reset_gyro_config0);
	EXPECT_FALSE(chip.sampling());
	fake_os::advance(1000);
	EXPECT_EQ(count(), 0);
	// Reset done until INT_STATUS is read.
	EXPECT_EQ(read(Icm42688p::INT_STATUS), Icm42688p::RESET_DONE_INT);
	EXPECT_EQ(read(Icm42688p::INT_STATUS), 0x00);

	// With a delay the chip answers nothing until it has passed.
	chip.set_reset_delay(2000);
	write(Icm42688p::DEVICE_CONFIG, 0x01);
	fake_os::advance(1000);
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x00);
	fake_os::advance(1000);
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x47);

	// A reset during the delay starts it over.
	write(Icm42688p::DEVICE_CONFIG, 0x01);
	fake_os::advance(1500);
	write(Icm42688p::DEVICE_CONFIG, 0x01);
	fake_os::advance(1500);
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x00);
	fake_os::advance(500);
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x47);
	EXPECT_EQ(chip.soft_resets(), 4u);

	// One that never completes answers nothing until power-on.
	chip.set_reset_delay(0, true);
	write(Icm42688p::DEVICE_CONFIG, 0x01);
	fake_os::advance(5000000);
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x00);
	write(Icm42688p::DEVICE_CONFIG, 0x01);
	EXPECT_EQ(chip.soft_resets(), 6u);
	chip.power_on(fake_os::now());
	EXPECT_EQ(read(Icm42688p::WHO_AM_I), 0x47);
}

TEST_F(Icm42688pModelTest, PacketsCarryTheWorldInChipAxes)
{
	const float rate[3] = {0.5f, -0.25f, 1.f};   // rad/s, board axes
	world::set_angular_rate({rate[0], rate[1], rate[2]});
	// Accelerometer counts (32768 per g) whose lowest four bits are not 0
	// and differ from the gyroscope's, so that each nibble is checked in
	// its own half of the extension byte.
	const int32_t accel[3] = {16389, -5, 32771};   // chip axes
	world::set_specific_force({accel[0] * world::GRAVITY / 32768.f, -accel[1] * world::GRAVITY / 32768.f,
				   -accel[2] * world::GRAVITY / 32768.f});
	world::set_temperature(40.f);
	stream(0);
	fake_os::advance(20 * 125);
	EXPECT_EQ(count(), 400);

	const Burst b = burst(20);
	EXPECT_EQ(b.count, 400);
	EXPECT_EQ(b.status & Icm42688p::DATA_RDY_INT, Icm42688p::DATA_RDY_INT);
	EXPECT_EQ(count(), 0);

	// Mounting: chip = (x, -y, -z).
	const float chip_dps[3] = {rate[0] * 57.29578f, -rate[1] * 57.29578f, -rate[2] * 57.29578f};
	uint32_t ts_sum = 0;

	for (const Packet &p : b.packets) {
		EXPECT_EQ(p.header, 0x78);

		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(p.accel[i], accel[i]) << i;
			EXPECT_EQ(p.accel16[i], accel[i] >> 4) << i;
			EXPECT_NE(p.accel[i] & 0x0F, p.gyro[i] & 0x0F) << i;
			EXPECT_NEAR(p.gyro[i], chip_dps[i] * 262.f, 0.51f) << i;
			EXPECT_EQ(p.gyro16[i], p.gyro[i] >> 4) << i;
		}

		EXPECT_EQ(p.temperature, static_cast<int16_t>(std::lround(15.f * 132.48f)));
		EXPECT_TRUE(p.timestamp == 7 || p.timestamp == 8) << p.timestamp;
		ts_sum += p.timestamp;
	}

	// Deltas of 17.066668 us counts that add up to 125 us per packet.
	EXPECT_EQ(ts_sum, 20u * 125u * 15u / 256u);
	// Data beyond one burst stays for the next; beyond the data the FIFO
	// reads 0xFF.
	fake_os::advance(50 * 125);
	EXPECT_EQ(burst(32).count, 1000);
	EXPECT_EQ(count(), 18 * 20);
	const auto tail = transfer({0x80 | Icm42688p::FIFO_DATA, 0, 0});
	EXPECT_EQ(tail[1], 0x78);
	write(Icm42688p::SIGNAL_PATH_RESET, 0x02);
	const auto empty = transfer({0x80 | Icm42688p::FIFO_DATA, 0, 0});
	EXPECT_EQ(empty[1], 0xFF);
	EXPECT_EQ(empty[2], 0xFF);
}

TEST_F(Icm42688pModelTest, VariantHalvesTheCounts)
{
	chip.set_variant(Icm42688p::Variant::ICM42686P);
	chip.power_on(fake_os::now());
	world::set_angular_rate({1.f, 0.f, 0.f});
	stream(0);
	fake_os::advance(125);
	const Burst b = burst(1);
	EXPECT_EQ(b.packets[0].accel[2], 16384);
	EXPECT_NEAR(b.packets[0].gyro[0], 57.29578f * 131.f, 0.51f);
}

TEST_F(Icm42688pModelTest, SamplingFollowsPowerAndFifoMode)
{
	// FIFO in bypass mode: sampling without packets.
	write(Icm42688p::PWR_MGMT0, 0x0F);
	write(Icm42688p::FIFO_CONFIG1, 0x37);
	fake_os::advance(1000);
	EXPECT_TRUE(chip.sampling());
	EXPECT_EQ(count(), 0);

	write(Icm42688p::FIFO_CONFIG, 0xC0);
	fake_os::advance(1000);
	EXPECT_EQ(count(), 8 * 20);

	// Back to bypass empties it; sensors off stop it.
	write(Icm42688p::FIFO_CONFIG, 0x00);
	EXPECT_EQ(count(), 0);
	write(Icm42688p::FIFO_CONFIG, 0xC0);
	write(Icm42688p::PWR_MGMT0, 0x00);
	fake_os::advance(1000);
	EXPECT_EQ(count(), 0);
	EXPECT_FALSE(chip.sampling());
}

TEST_F(Icm42688pModelTest, FlushBitEmptiesTheFifoAndClearsItself)
{
	stream(0);
	fake_os::advance(2000);
	EXPECT_EQ(count(), 16 * 20);
	write(Icm42688p::SIGNAL_PATH_RESET, 0x02);
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(read(Icm42688p::SIGNAL_PATH_RESET), 0x00);
	EXPECT_EQ(chip.fifo_flushes(), 1u);

	// A second flush works as the first (the bit is not sticky).
	fake_os::advance(250);
	EXPECT_EQ(count(), 40);
	write(Icm42688p::SIGNAL_PATH_RESET, 0x02);
	EXPECT_EQ(count(), 0);
}

TEST_F(Icm42688pModelTest, FullFifoStopsAndReportsOverflowUntilFlushed)
{
	struct Case {
		const char *name;
		bool knob;
	};
	const Case cases[] = {{"no reads for long", false}, {"overflow knob", true}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip.power_on(fake_os::now());
		stream(0);

		if (c.knob) {
			fake_os::advance(125);
			chip.overflow_fifo();

		} else {
			fake_os::advance(103 * 125);   // 102 packets fit in 2048 bytes
		}

		EXPECT_EQ(count(), 2048);
		EXPECT_EQ(chip.fifo_bytes(), 2040u);
		EXPECT_GE(chip.packets_dropped(), 1u);
		const Burst b = burst(1);
		EXPECT_EQ(b.status & Icm42688p::FIFO_FULL_INT, Icm42688p::FIFO_FULL_INT);
		EXPECT_EQ(b.count, 2048);
		// Read below full, the real count shows again.
		EXPECT_EQ(count(), 2020);

		write(Icm42688p::SIGNAL_PATH_RESET, 0x02);
		EXPECT_EQ(count(), 0);
		EXPECT_EQ(read(Icm42688p::INT_STATUS) & Icm42688p::FIFO_FULL_INT, 0);
		fake_os::advance(250);
		EXPECT_EQ(count(), 40);
	}
}

TEST_F(Icm42688pModelTest, LongSilenceKeepsOnlyWhatFits)
{
	stream(0);
	fake_os::advance(10 * 1000 * 1000);
	EXPECT_EQ(count(), 2048);
	EXPECT_EQ(chip.fifo_bytes(), 2040u);
}

TEST_F(Icm42688pModelTest, Int1FallsAtTheWatermarkAndRisesAfterAFifoRead)
{
	const uint64_t t0 = fake_os::now();
	stream(400);
	EXPECT_TRUE(emu::gpio_level(PC4));   // active low: idle high

	fake_os::advance(2499);
	EXPECT_TRUE(edges.empty());
	fake_os::advance(1);
	ASSERT_EQ(edges.size(), 1u);
	EXPECT_EQ(edges[0], t0 + 2500);
	EXPECT_FALSE(emu::gpio_level(PC4));

	// The count read alone leaves the line latched.
	EXPECT_EQ(count(), 400);
	EXPECT_FALSE(emu::gpio_level(PC4));
	burst(20);
	EXPECT_TRUE(emu::gpio_level(PC4));

	fake_os::advance(2500);
	ASSERT_EQ(edges.size(), 2u);
	EXPECT_EQ(edges[1], t0 + 5000);

	// A late reader: two watermarks' worth. Reading one batch leaves the
	// FIFO at the watermark, so the next edge follows at once.
	fake_os::advance(2500);
	EXPECT_EQ(edges.size(), 2u);   // still latched
	burst(20);
	ASSERT_EQ(edges.size(), 3u);
	EXPECT_EQ(edges[2], t0 + 7500);
	burst(20);
	EXPECT_TRUE(emu::gpio_level(PC4));
	fake_os::advance(2500);
	ASSERT_EQ(edges.size(), 4u);
	EXPECT_EQ(edges[3], t0 + 10000);
	EXPECT_EQ(chip.int1_edges(), 4u);

	// Powered off: the pin is no longer driven (it floats low) and no more
	// edges follow.
	burst(20);
	chip.power_off();
	const size_t after_off = edges.size();
	fake_os::advance(10000);
	EXPECT_EQ(edges.size(), after_off);
	EXPECT_FALSE(emu::gpio_level(PC4));
	EXPECT_FALSE(chip.sampling());
}

TEST_F(Icm42688pModelTest, Int1KnobsAndModes)
{
	struct Case {
		const char *name;
		uint8_t int_config;
		bool late;
		bool suppressed;
		std::vector<uint64_t> expected;   // edge times after t0 over 5.25 ms, reading at each edge
	};
	const Case cases[] = {
		{"latched", 0x06, false, false, {2500, 5000}},
		{"one packet late", 0x06, true, false, {2625, 5125}},
		{"suppressed", 0x06, false, true, {}},
		{"pulsed", 0x02, false, false, {2500, 5000}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		chip.power_on(fake_os::now());
		edges.clear();
		const uint64_t t0 = fake_os::now();
		chip.set_late_interrupt(c.late);
		chip.set_drdy_suppressed(c.suppressed);
		stream(400, c.int_config);

		for (int step = 0; step < 5250 / 125; step++) {
			const size_t before = edges.size();
			fake_os::advance(125);

			if (edges.size() != before) {
				burst(20);
			}
		}

		std::vector<uint64_t> relative;

		for (uint64_t t : edges) {
			relative.push_back(t - t0);
		}

		EXPECT_EQ(relative, c.expected);
		EXPECT_TRUE(emu::gpio_level(PC4));
	}
}

TEST_F(Icm42688pModelTest, OneShotPacketFaults)
{
	stream(0);
	fake_os::advance(10 * 125);
	chip.corrupt_next_read_header(3);
	chip.spike_next_read_temperature(6);
	const Burst b = burst(10);

	for (size_t k = 0; k < 10; k++) {
		EXPECT_EQ(b.packets[k].header, k == 3 ? 0xF8 : 0x78) << k;
		EXPECT_EQ(b.packets[k].temperature, k == 6 ? 2000 : 0) << k;
	}

	fake_os::advance(10 * 125);
	const Burst again = burst(10);

	for (const Packet &p : again.packets) {
		EXPECT_EQ(p.header, 0x78);
		EXPECT_EQ(p.temperature, 0);
	}
}

TEST_F(Icm42688pModelTest, ExtraPacketRepeatsTheLastSample)
{
	stream(400);
	chip.insert_extra_packet();   // nothing sampled yet: nothing to repeat
	EXPECT_EQ(count(), 0);

	// A world that changes at every sample, and again before the extra
	// packet: only a copy of the last sample matches it.
	for (int k = 0; k < 19; k++) {
		world::set_angular_rate({0.f, 0.f, 0.1f * static_cast<float>(k + 1)});
		fake_os::advance(125);
	}

	world::set_angular_rate({0.f, 0.f, -3.f});
	chip.insert_extra_packet();
	// The extra packet brings the FIFO to the watermark at once.
	ASSERT_EQ(edges.size(), 1u);
	EXPECT_EQ(edges[0], fake_os::now());
	const Burst b = burst(20);
	EXPECT_EQ(b.count, 400);
	const auto packet = [&b](size_t k) {
		const auto first = b.raw.begin() + 4 + 20 * static_cast<std::ptrdiff_t>(k);
		return std::vector<uint8_t>(first, first + 20);
	};
	EXPECT_NE(packet(17), packet(18));
	EXPECT_EQ(packet(19), packet(18));
	EXPECT_EQ(b.packets[19].header, 0x78);
}

TEST_F(Icm42688pModelTest, StoppedFifoStaysEmpty)
{
	stream(0);
	chip.set_fifo_stopped(true);
	fake_os::advance(2500);
	EXPECT_EQ(count(), 0);
	chip.set_fifo_stopped(false);
	fake_os::advance(250);
	EXPECT_EQ(count(), 40);
}

TEST_F(Icm42688pModelTest, NoiseIsSeededFromTheWorld)
{
	world::set_noise(0.05f, 0.002f);
	world::set_seed(99);
	auto run = [this]() {
		chip.power_on(fake_os::now());
		stream(0);
		fake_os::advance(4 * 125);
		return burst(4).raw;
	};
	const auto a = run();
	const auto b = run();
	EXPECT_EQ(a, b);
	world::set_seed(100);
	EXPECT_NE(run(), a);
}

} // namespace
