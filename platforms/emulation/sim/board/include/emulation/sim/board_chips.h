#pragma once

// The board's simulated chips on their bus slots, as the emulated board
// boots with them: the ICM-42688-P on SPI bus 2 (chip select PC3, data ready
// on PC4), the BMI270 on SPI bus 1 (chip select PB4, no data ready), the
// BMP280 on SPI bus 2 (PB12), the LPS22HB on SPI bus 1 (PA4), the BMM150 on
// I2C bus 1 (0x10) and, on the external I2C bus 2, a LIS3MDL at 0x1E. The
// boot powers them on, the end of a board powers them off; tests reach the
// models here to change the world or inject faults.

#include <stdint.h>

#include <functional>
#include <string>

namespace emu
{
namespace sim
{

class Bmi270;
class Icm42688p;
class Bmp280;
class Lps22hb;
class Bmm150;
class Lis3mdl;

// Makes the board's serial peers (the RC and GPS receivers) known to the serial
// ports, before the ports are bound at boot. Once per process is enough.
void board_peers_register();

// Attaches every chip to its slot (again, on a later boot) and powers it on
// at the current emulated time. The world goes back to rest; `world_seed`
// (the instance's world.seed, decimal or 0x hex; empty or invalid: the
// default) seeds its noise; `world_position` (the instance's world.position,
// "<lat>,<lon>,<alt>"; empty or invalid: the default) places the vehicle.
// The PPM receiver stops.
void board_chips_power_on(const std::string &world_seed, const std::string &world_position = "");

// Starts the vehicle the instance's keys choose (read through `get`; see
// emulation/sim/vehicle.h), at the world's place; none: the world holds
// still. False with a message in `error` for bad keys, and then no vehicle.
bool board_vehicle_power_on(const std::function<std::string(const std::string &)> &get, std::string *error);

// Detaches every chip and powers it off; the vehicle stops.
void board_chips_power_off();

Icm42688p &board_icm42688p();
Bmi270 &board_bmi270();
Bmp280 &board_bmp280();
Lps22hb &board_lps22hb();
Bmm150 &board_bmm150();
Lis3mdl &board_lis3mdl();

// Where the board's barometers and magnetometers sit.
constexpr int BMP280_SPI_BUS = 2;
constexpr int LPS22HB_SPI_BUS = 1;
constexpr int BMM150_I2C_BUS = 1;
constexpr uint8_t BMM150_I2C_ADDRESS = 0x10;
constexpr int LIS3MDL_I2C_BUS = 2;
constexpr uint8_t LIS3MDL_I2C_ADDRESS = 0x1E;
uint32_t bmp280_chip_select();
uint32_t lps22hb_chip_select();

} // namespace sim
} // namespace emu
