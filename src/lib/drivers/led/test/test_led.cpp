// The LED device on a booted board: its ioctls switch LED 0 (PB3, active
// low), other LED numbers change nothing, and unknown requests are refused.
#include <drivers/drv_led.h>
#include <emulation/board.h>
#include <emulation/chip/gpio.h>
#include <emulation/clock.h>
#include <gtest/gtest.h>
#include <tav_test/board_instance.h>
#include <tav_arch/stm32_gpio.h>
#include <tav_platform_common/posix.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
constexpr uint32_t kLed0 = GPIO_PORTB | GPIO_PIN3;

// One board for the suite: the device is made once per process, as on the
// board.
class LedDevice : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		_board.reset(new tav_test::BoardInstance("led"));
		ASSERT_TRUE(_board->write_script("echo up\n"));
		ASSERT_EQ(_board->boot(true), 0);
		ASSERT_TRUE(emu::board_run_until_started());
	}

	static void TearDownTestSuite()
	{
		_board.reset();
	}

	void SetUp() override
	{
		ASSERT_EQ(drv_led_start(), 0);
		_fd = tav_open(LED_DEVICE_PATH, O_RDWR);
		ASSERT_GE(_fd, 0);
		ASSERT_EQ(tav_ioctl(_fd, LED_OFF, 0), 0);
	}

	void TearDown() override
	{
		tav_close(_fd);
	}

	static inline std::unique_ptr<tav_test::BoardInstance> _board;
	int _fd{-1};
};

TEST_F(LedDevice, RequestsSwitchLedZero)
{
	const struct {
		int request;
		unsigned long led;
		bool level;  // PB3 afterwards: low is lit
	} steps[] = {
		{LED_ON, 0, false},
		{LED_ON, 0, false},
		{LED_OFF, 0, true},
		{LED_TOGGLE, 0, false},
		{LED_TOGGLE, 0, true},
		{LED_ON, 1, true},      // the board has no LED 1
		{LED_TOGGLE, 7, true},
	};

	for (const auto &s : steps) {
		SCOPED_TRACE(testing::Message() << std::hex << s.request << " led " << s.led);
		EXPECT_EQ(tav_ioctl(_fd, s.request, s.led), 0);
		EXPECT_EQ(emu::gpio_level(kLed0), s.level);
	}
}

TEST_F(LedDevice, UnknownRequestsAreRefused)
{
	for (int request : {0x2803, 0x27ff, 0}) {
		errno = 0;
		EXPECT_EQ(tav_ioctl(_fd, request, 0), -1) << request;
		EXPECT_EQ(errno, ENOTTY) << request;
	}

	EXPECT_TRUE(emu::gpio_level(kLed0));
}

TEST_F(LedDevice, StartingAgainKeepsTheOneDevice)
{
	EXPECT_EQ(drv_led_start(), 0);
	EXPECT_EQ(tav_ioctl(_fd, LED_ON, 0), 0);
	EXPECT_FALSE(emu::gpio_level(kLed0));
}

} // namespace
