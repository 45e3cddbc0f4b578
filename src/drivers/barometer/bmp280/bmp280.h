#pragma once

// The BMP280 barometer: registers, the calibration block and its derived
// coefficients, the compensation, and the bus interface the driver uses on
// I2C or SPI.

#include <stdint.h>

namespace bmp280
{

static constexpr uint8_t DEVTYPE = 0x3F;
static constexpr uint8_t I2C_ADDRESS_DEFAULT = 0x76;
static constexpr uint32_t I2C_SPEED = 100 * 1000;
static constexpr uint32_t SPI_SPEED = 10 * 1000 * 1000;

static constexpr uint8_t REG_ID = 0xD0;
static constexpr uint8_t REG_RESET = 0xE0;
static constexpr uint8_t REG_CTRL_MEAS = 0xF4;
static constexpr uint8_t REG_CONFIG = 0xF5;
static constexpr uint8_t REG_DATA = 0xF7;
static constexpr uint8_t REG_CALIB = 0x88;

static constexpr uint8_t ID = 0x58;
static constexpr uint8_t RESET_VALUE = 0xB6;
static constexpr uint8_t CTRL_SLEEP = 0x54;    // temperature x2, pressure x16, sleep mode
static constexpr uint8_t CTRL_FORCED = 0x55;   // the same, one forced conversion
static constexpr uint8_t CONFIG_IIR16 = 0x10;  // IIR filter coefficient 16

// The measurement block as the chip sends it.
struct Measurement {
	uint8_t p_msb, p_lsb, p_xlsb;
	uint8_t t_msb, t_lsb, t_xlsb;
};
static_assert(sizeof(Measurement) == 6, "six measurement bytes");

// The trimming values as stored on the chip (little-endian on the wire).
struct Calibration {
	uint16_t t1;
	int16_t t2, t3;
	uint16_t p1;
	int16_t p2, p3, p4, p5, p6, p7, p8, p9;
};
static_assert(sizeof(Calibration) == 24, "24 calibration bytes");

// Coefficients derived once from the trimming values.
struct Coefficients {
	float t1, t2, t3;
	float p1, p2, p3, p4, p5, p6, p7, p8, p9;
};

Coefficients derive_coefficients(const Calibration &cal);

// The 20-bit raw values of a measurement block.
int32_t raw_pressure(const Measurement &d);
int32_t raw_temperature(const Measurement &d);

// Raw 20-bit values to degrees Celsius and pascal.
void compensate(const Coefficients &f, int32_t raw_t, int32_t raw_p, float *temperature, float *pressure);

// Bus access to the chip.
class IBMP280
{
public:
	virtual ~IBMP280() = default;

	virtual int init() = 0;

	// The register's value (0 on a failed transfer).
	virtual uint8_t get_reg(uint8_t addr) = 0;

	// 0 or a negative error.
	virtual int set_reg(uint8_t value, uint8_t addr) = 0;

	// The six measurement bytes, or null on a failed transfer.
	virtual Measurement *get_data(uint8_t addr) = 0;

	// The 24 calibration bytes, or null on a failed transfer.
	virtual Calibration *get_calibration(uint8_t addr) = 0;

	virtual uint32_t get_device_id() const = 0;
	virtual uint8_t get_device_address() const = 0;
};

IBMP280 *make_i2c_interface(uint8_t bus, uint32_t device, int bus_frequency);
IBMP280 *make_spi_interface(uint8_t bus, uint32_t device, int bus_frequency, int spi_mode);

} // namespace bmp280
