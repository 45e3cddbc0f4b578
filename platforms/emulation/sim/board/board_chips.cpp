// The board's simulated chips. See emulation/sim/board_chips.h.

#include <emulation/sim/board_chips.h>

#include <emulation/clock.h>
#include <emulation/sim/bmi270.h>
#include <emulation/sim/bmm150.h>
#include <emulation/sim/bmp280.h>
#include <emulation/sim/gps_receiver.h>
#include <emulation/sim/icm42688p.h>
#include <emulation/sim/lis3mdl.h>
#include <emulation/sim/lps22hb.h>
#include <emulation/sim/rc_receiver.h>
#include <emulation/sim/vehicle.h>
#include <emulation/sim/registry.h>
#include <emulation/sim/world.h>
#include <tav_arch/stm32_gpio.h>

#include <emulation/control.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace emu
{
namespace sim
{
namespace
{

// Owns one model of each chip on the board and connects it to its bus. Each accessor creates its
// chip on first use and then returns the same object. board_chips_power_on sets up the world
// before the chips, because their power_on may draw on it, as the noise seeds of the BMM150 and
// BMP280 do. board_chips_power_off takes the chips off their buses again but destroys none, so a
// later power-on uses the same objects.
constexpr int ICM42688P_BUS = 2;
constexpr uint32_t ICM42688P_CS = GPIO_PORTC | GPIO_PIN3;
constexpr uint32_t ICM42688P_DRDY = GPIO_PORTC | GPIO_PIN4;
constexpr int BMI270_BUS = 1;
constexpr uint32_t BMI270_CS = GPIO_PORTB | GPIO_PIN4;
constexpr uint32_t BMP280_CS = GPIO_PORTB | GPIO_PIN12;
constexpr uint32_t LPS22HB_CS = GPIO_PORTA | GPIO_PIN4;

bool parse_seed(const std::string &text, uint64_t *seed)
{
	if (text.empty()) {
		return false;
	}

	char *end = nullptr;
	// strtoull reports overflow through errno and does not clear it on success, so an old error
	// would look like a new one.
	errno = 0;
	const unsigned long long v = strtoull(text.c_str(), &end, 0);

	// Trailing text such as "12x" leaves end at the x. A leading minus is refused because strtoull
	// would wrap "-1" to the largest 64-bit value. Base 0 above means "0x10" is 16 and "010" is 8.
	if (errno != 0 || end == nullptr || *end != '\0' || text[0] == '-') {
		return false;
	}

	*seed = v;
	return true;
}

} // namespace

Icm42688p &board_icm42688p()
{
	// Lives as long as the process: clock events and the registry point at it.
	static Icm42688p *const chip = new Icm42688p(ICM42688P_DRDY);
	return *chip;
}

Bmi270 &board_bmi270()
{
	// The static is a pointer, so no destructor runs at process exit.
	static Bmi270 *const chip = new Bmi270();
	return *chip;
}

namespace
{

// chip fault <bmi270|icm42688p> fifo-stopped <0|1>: the IMU keeps sampling
// but its FIFO takes no more samples, so its driver gets no data. Only on
// the simulated clock, where the board is idle between requests.
std::string chip_request(const std::vector<std::string> &w)
{
	const char *usage = "err usage: chip fault <bmi270|icm42688p> fifo-stopped <0|1>";

	// The size test comes first and guards the indexing after it. A full request is: chip fault
	// bmi270 fifo-stopped 1.
	if (w.size() != 5 || w[1] != "fault" || w[3] != "fifo-stopped" || (w[4] != "0" && w[4] != "1")) {
		return usage;
	}

	if (!clock_simulated()) {
		return "err the clock is real";
	}

	const bool stopped = w[4] == "1";

	if (w[2] == "bmi270") {
		board_bmi270().set_fifo_stopped(stopped);

	} else if (w[2] == "icm42688p") {
		board_icm42688p().set_fifo_stopped(stopped);

	} else {
		return "err unknown chip";
	}

	return "ok";
}

} // namespace

void board_peers_register()
{
	rc::register_models();
	gps::register_models();
	control::add_handler("chip", chip_request);
	vehicle_register();
}

// Each lives as long as the process, like the IMU.
Bmp280 &board_bmp280()
{
	static Bmp280 *const chip = new Bmp280();
	return *chip;
}

Lps22hb &board_lps22hb()
{
	static Lps22hb *const chip = new Lps22hb();
	return *chip;
}

Bmm150 &board_bmm150()
{
	static Bmm150 *const chip = new Bmm150();
	return *chip;
}

Lis3mdl &board_lis3mdl()
{
	static Lis3mdl *const chip = new Lis3mdl();
	return *chip;
}

// The pin constants are local to this file, so other code gets the chip selects through these
// calls.
uint32_t bmp280_chip_select() { return BMP280_CS; }
uint32_t lps22hb_chip_select() { return LPS22HB_CS; }

void board_chips_power_on(const std::string &world_seed, const std::string &world_position)
{
	rc::power_on();
	world::reset();
	uint64_t seed = 0;

	// A seed that does not parse is passed over without an error, and the world keeps what reset()
	// gave it. The position is treated alike.
	if (parse_seed(world_seed, &seed)) {
		world::set_seed(seed);
	}

	world::Geodetic place{};

	if (world::parse_position(world_position.c_str(), &place)) {
		world::set_position(place);
	}

	Icm42688p &icm = board_icm42688p();
	// The chip is off the bus while power_on changes it, so no transfer meets a half-reset model.
	// The chips below follow the same order.
	detach_spi(ICM42688P_BUS, ICM42688P_CS);
	icm.power_on(now_us());
	attach_spi(ICM42688P_BUS, ICM42688P_CS, &icm);

	Bmi270 &bmi = board_bmi270();
	detach_spi(BMI270_BUS, BMI270_CS);
	bmi.power_on(now_us());
	attach_spi(BMI270_BUS, BMI270_CS, &bmi);
	const hrt_abstime now = now_us();
	detach_spi(BMP280_SPI_BUS, BMP280_CS);
	board_bmp280().power_on(now);
	attach_spi(BMP280_SPI_BUS, BMP280_CS, &board_bmp280());
	detach_spi(LPS22HB_SPI_BUS, LPS22HB_CS);
	board_lps22hb().power_on(now);
	attach_spi(LPS22HB_SPI_BUS, LPS22HB_CS, &board_lps22hb());
	detach_i2c(BMM150_I2C_BUS, BMM150_I2C_ADDRESS);
	board_bmm150().power_on(now);
	attach_i2c(BMM150_I2C_BUS, BMM150_I2C_ADDRESS, &board_bmm150());
	detach_i2c(LIS3MDL_I2C_BUS, LIS3MDL_I2C_ADDRESS);
	board_lis3mdl().power_on(now);
	attach_i2c(LIS3MDL_I2C_BUS, LIS3MDL_I2C_ADDRESS, &board_lis3mdl());
}

bool board_vehicle_power_on(const std::function<std::string(const std::string &)> &get, std::string *error)
{
	VehicleConfig config;
	const bool ok = vehicle_parse_config(get, &config, error);
	// After a parse failure the vehicle still powers on, with a default configuration in place of
	// whatever the parser left in config. A false result therefore means defaults, not a vehicle
	// that is off.
	vehicle_power_on(ok ? config : VehicleConfig{});
	return ok;
}

void board_chips_power_off()
{
	vehicle_power_off();
	detach_spi(ICM42688P_BUS, ICM42688P_CS);
	// Clock events point at this chip, so it is powered off as well as detached. The BMI270,
	// BMP280 and BMM150 are just detached and keep their state until the next power_on.
	board_icm42688p().power_off();
	detach_spi(BMI270_BUS, BMI270_CS);
	detach_spi(BMP280_SPI_BUS, BMP280_CS);
	detach_spi(LPS22HB_SPI_BUS, LPS22HB_CS);
	detach_i2c(BMM150_I2C_BUS, BMM150_I2C_ADDRESS);
	detach_i2c(LIS3MDL_I2C_BUS, LIS3MDL_I2C_ADDRESS);
}

} // namespace sim
} // namespace emu
