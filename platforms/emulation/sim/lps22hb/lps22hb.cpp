// Model of the LPS22HB. See emulation/sim/lps22hb.h.

#include <emulation/sim/lps22hb.h>

#include <emulation/mask_guard.h>

#include <math.h>

namespace emu
{
namespace sim
{
namespace
{

using Reg = RegisterMap::Register;

constexpr uint8_t BOOT = 0x80;
constexpr uint8_t IF_ADD_INC = 0x10;
constexpr uint8_t SWRESET = 0x04;
constexpr uint8_t ONE_SHOT = 0x01;
constexpr uint8_t P_DA = 0x01;
constexpr uint8_t T_DA = 0x02;

const Reg REGISTERS[] = {
	{0x0F, 0xB1, 0x00},   // WHO_AM_I
	{0x10, 0x00, 0x7F},   // CTRL_REG1
	{0x11, 0x10, 0xFD},   // CTRL_REG2
	{0x12, 0x00, 0xFF},   // CTRL_REG3
	{0x27, 0x00, 0x00},   // STATUS
	{0x28, 0x00, 0x00},   // PRESS_OUT_XL
	{0x29, 0x00, 0x00},   // PRESS_OUT_L
	{0x2A, 0x00, 0x00},   // PRESS_OUT_H
	{0x2B, 0x00, 0x00},   // TEMP_OUT_L
	{0x2C, 0x00, 0x00},   // TEMP_OUT_H
};

} // namespace

Lps22hb::Lps22hb() : RegisterChip(REGISTERS, sizeof(REGISTERS) / sizeof(REGISTERS[0])) {}

void Lps22hb::power_on(hrt_abstime now)
{
	(void)now;
	MaskGuard guard;
	clearFaults();
	set_absent(false);
	reset();
	_identity = IDENTITY;
	_noise.reseed(world::seed() ^ 0x22bull);
	_conversions = 0;
	_resets = 0;
}

uint32_t Lps22hb::conversions() const
{
	MaskGuard guard;
	return _conversions;
}

uint32_t Lps22hb::resets() const
{
	MaskGuard guard;
	return _resets;
}

// The id is kept outside the register map too, because written() has to put it back after a
// register reset. Only power_on() returns it to IDENTITY.
void Lps22hb::set_identity(uint8_t id)
{
	MaskGuard guard;
	_identity = id;
	set(WHO_AM_I, id);
}

RegisterChip::Command Lps22hb::decodeSpi(uint8_t command) const
{
	// The SPI command carries no increment bit of its own, so CTRL_REG2 decides here as it does on
	// I2C. 0xA8 reads from 0x28.
	return Command{static_cast<uint8_t>(command & 0x7F), (command & 0x80) != 0, i2cIncrement()};
}

bool Lps22hb::i2cIncrement() const
{
	return (get(CTRL_REG2) & IF_ADD_INC) != 0;
}

// The flags depend on the high bytes alone: a pressure read that stops at 0x29 leaves P_DA set.
uint8_t Lps22hb::busRead(uint8_t address)
{
	const uint8_t v = RegisterMap::read(address);

	if (address == PRESS_OUT_XL + 2) {
		set(STATUS, static_cast<uint8_t>(get(STATUS) & ~P_DA));

	} else if (address == TEMP_OUT_L + 1) {
		set(STATUS, static_cast<uint8_t>(get(STATUS) & ~T_DA));
	}

	return v;
}

void Lps22hb::written(uint8_t address, uint8_t value)
{
	if (address != CTRL_REG2) {
		return;
	}

	// Reset is tested first, so a write of 0x15, with both SWRESET and ONE_SHOT set, resets the
	// registers and starts no conversion.
	if ((value & (BOOT | SWRESET)) != 0) {
		reset();
		set(WHO_AM_I, _identity);
		_resets++;
		return;
	}

	// The conversion finishes within the write itself, so the results and STATUS are in place
	// before ONE_SHOT is cleared.
	if ((value & ONE_SHOT) != 0) {
		convert();
		set(CTRL_REG2, static_cast<uint8_t>(get(CTRL_REG2) & ~ONE_SHOT));
	}
}

void Lps22hb::convert()
{
	// Noise is added in pascals, before the division to hPa. Without noise, 101325 Pa is 1013.25
	// hPa, or 4150272 counts (0x3F5400), stored as 0x00, 0x54, 0x3F.
	const float hpa = (world::pressure() + world::baro_noise() * _noise.normal()) / 100.f;
	// The mask turns a negative count into 24-bit two's complement: -1 becomes 0xFFFFFF.
	const int32_t p = static_cast<int32_t>(lroundf(hpa * 4096.f)) & 0xFFFFFF;
	// 21.5 degrees becomes 2150 (0x0866). Values beyond the int16 range saturate at its limits.
	const float t = roundf(world::temperature() * 100.f);
	const int16_t temp = static_cast<int16_t>(t > 32767.f ? 32767.f : (t < -32768.f ? -32768.f : t));
	const uint16_t tu = static_cast<uint16_t>(temp);

	set(PRESS_OUT_XL, static_cast<uint8_t>(p & 0xFF));
	set(PRESS_OUT_XL + 1, static_cast<uint8_t>((p >> 8) & 0xFF));
	set(PRESS_OUT_XL + 2, static_cast<uint8_t>((p >> 16) & 0xFF));
	set(TEMP_OUT_L, static_cast<uint8_t>(tu & 0xFF));
	set(TEMP_OUT_L + 1, static_cast<uint8_t>(tu >> 8));
	set(STATUS, static_cast<uint8_t>(get(STATUS) | P_DA | T_DA));
	_conversions++;
}

} // namespace sim
} // namespace emu
