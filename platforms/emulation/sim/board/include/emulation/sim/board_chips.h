#pragma once

// The board's simulated chips on their bus slots, as the emulated board
// boots with them: the ICM-42688-P on SPI bus 2 (chip select PC3, data ready
// on PC4) and the BMI270 on SPI bus 1 (chip select PB4, no data ready). The
// boot powers them on, the end of a board powers them off; tests reach the
// models here to change the world or inject faults.

#include <string>

namespace emu
{
namespace sim
{

class Bmi270;
class Icm42688p;

// Makes the board's serial peers (the RC receivers) known to the serial
// ports, before the ports are bound at boot. Once per process is enough.
void board_peers_register();

// Attaches every chip to its slot (again, on a later boot) and powers it on
// at the current emulated time. The world goes back to rest; `world_seed`
// (the instance's world.seed, decimal or 0x hex; empty or invalid: the
// default) seeds its noise. The PPM receiver stops.
void board_chips_power_on(const std::string &world_seed);

// Detaches every chip and powers it off.
void board_chips_power_off();

Icm42688p &board_icm42688p();
Bmi270 &board_bmi270();

} // namespace sim
} // namespace emu
