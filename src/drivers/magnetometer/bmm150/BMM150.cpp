/*
 * Runs the sensor as a state machine: RunImpl performs the step named by _state, then chooses the
 * next state and its delay, until READ is reached and a fixed interval keeps calling it. ReadTrim
 * has to fill _trim_data before the first sample, because the compensate functions combine it with
 * the raw counts and the Hall reading. Register access goes through transfer(), and a failed read
 * comes back as 0xFF, so callers compare against values that 0xFF cannot satisfy or simply wait.
 * Failures lead back to RESET, directly or through Reset(), while the perf counters keep their
 * totals across resets.
 */
#include "BMM150.hpp"

#include <drivers/device/DeviceDebug.hpp>
#include <tav_platform_common/log.h>

namespace
{

constexpr hrt_abstime RESET_TIMEOUT_US = 1000000;       // reset and configuration within 1 s
constexpr hrt_abstime SELF_TEST_TIMEOUT_US = 3000000;   // self test done within 3 s of the reset
constexpr hrt_abstime CONFIG_CHECK_INTERVAL_US = 100000;
constexpr uint32_t SAMPLE_INTERVAL_US = 50000;          // 20 Hz
constexpr int SELF_TEST_ATTEMPTS = 5;
constexpr int FAILURES_BEFORE_RESET = 10;

// Little-endian words of the trim blocks.
uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int16_t s16(const uint8_t *p) { return static_cast<int16_t>(u16(p)); }

// X and Y: the MSB as signed times 32 plus the LSB's bits 7..3; Z: the MSB
// as signed times 128 plus the LSB's bits 7..1; RHALL: MSB times 64 plus
// the LSB's bits 7..2.
int16_t raw_xy(uint8_t lsb, uint8_t msb) { return static_cast<int16_t>(static_cast<int8_t>(msb) * 32 + (lsb >> 3)); }
// Bit 0 of the LSB is shifted out; after a self test it carries the axis result. MSB 0x80 with LSB
// 0 gives -128 * 128 = -16384, which is OVERFLOW_Z.
int16_t raw_z(uint8_t lsb, uint8_t msb) { return static_cast<int16_t>(static_cast<int8_t>(msb) * 128 + (lsb >> 1)); }
// The data-ready flag in bit 0 of the LSB is shifted out. The largest result is 255 * 64 + 63 =
// 16383.
uint16_t raw_rhall(uint8_t lsb, uint8_t msb) { return static_cast<uint16_t>(msb * 64 + (lsb >> 2)); }

float compensate_xy(const BMM150::trim_registers &t, int16_t v_raw, uint16_t rhall, int8_t d1, int8_t d2)
{
	// rhall is a divisor below. READ and ReadTrim already filter these three cases, so the guard
	// matters to direct callers of the public static functions, who get 0 and no error.
	if (v_raw == OVERFLOW_XY || rhall == 0 || t.dig_xyz1 == 0) {
		return 0.f;
	}

	// v is how far the Hall reading has moved from its trim reference. With rhall equal to
	// dig_xyz1, v is 0 and f is 256; a raw value of 100 with d1 = d2 = 0 then gives 160 * 256 *
	// 100 / 8192 / 16 = 31.25 micro tesla.
	const float v = static_cast<float>(t.dig_xyz1) * 16384.f / static_cast<float>(rhall) - 16384.f;
	const float f = static_cast<float>(t.dig_xy2) * (v * v / 268435456.f) + static_cast<float>(t.dig_xy1) * v / 16384.f
			+ 256.f;
	return ((static_cast<float>(d2) + 160.f) * f * static_cast<float>(v_raw) / 8192.f + static_cast<float>(d1) * 8.f)
	       / 16.f;
}

} // namespace

// Base classes are constructed before members, so get_device_id() is called on an already
// constructed I2C device.
BMM150::BMM150(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	_tav_mag(get_device_id(), config.rotation)
{
}

BMM150::~BMM150()
{
	perf_free(_bad_register_perf);
	perf_free(_bad_transfer_perf);
	perf_free(_reset_perf);
	perf_free(_overflow_perf);
	perf_free(_self_test_failed_perf);
}

float BMM150::compensate_x(const trim_registers &t, int16_t x, uint16_t rhall)
{
	return compensate_xy(t, x, rhall, t.dig_x1, t.dig_x2);
}

float BMM150::compensate_y(const trim_registers &t, int16_t y, uint16_t rhall)
{
	return compensate_xy(t, y, rhall, t.dig_y1, t.dig_y2);
}

float BMM150::compensate_z(const trim_registers &t, int16_t z, uint16_t rhall)
{
	if (z == OVERFLOW_Z || t.dig_z2 == 0 || t.dig_z1 == 0 || t.dig_xyz1 == 0 || rhall == 0) {
		return 0.f;
	}

	// The dig_z3 term vanishes when rhall equals dig_xyz1. For example z = 100, dig_z4 = 0, dig_z1
	// = 16384, dig_z2 = 28672 and rhall = dig_xyz1 = 8192 give den = 28672 + 4096 = 32768 and a
	// result of 6.25 micro tesla.
	const float num = static_cast<float>(z - t.dig_z4) * 131072.f
			  + static_cast<float>(t.dig_z3) * (static_cast<float>(t.dig_xyz1) - static_cast<float>(rhall));
	const float den = static_cast<float>(t.dig_z2) + static_cast<float>(t.dig_z1) * static_cast<float>(rhall) / 32768.f;
	return num / 4.f / den / 16.f;
}

int BMM150::init()
{
	const int ret = I2C::init();

	if (ret != 0) {
		DEVICE_DEBUG("%s I2C::init failed (%i)\n", get_name(), ret);
		return ret;
	}

	return Reset() ? 0 : -1;
}

bool BMM150::Reset()
{
	// Suspend; the state machine starts over with a soft reset.
	RegisterWrite(Register::POWER_CONTROL, 0);
	_state = STATE::RESET;
	// Cancels the sampling interval started by CONFIGURE; otherwise it would go on calling RunImpl
	// every 50 ms during the timed reset steps.
	ScheduleClear();
	ScheduleDelayed(1000);
	return true;
}

void BMM150::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_bad_register_perf);
	perf_print_counter(_bad_transfer_perf);
	perf_print_counter(_reset_perf);
	perf_print_counter(_overflow_perf);
	perf_print_counter(_self_test_failed_perf);
}

int BMM150::probe()
{
	for (int i = 0; i < 3; i++) {
		// Read along with the identity so that an ID of 0 can be told apart: with the power bit
		// clear the chip is merely suspended and is accepted. A failed read gives 0xFF, which
		// matches neither case and uses up one of the three tries.
		const uint8_t power_control = RegisterRead(Register::POWER_CONTROL);
		const uint8_t id = RegisterRead(Register::CHIP_ID);

		if (id == chip_identification) {
			return 0;
		}

		// A suspended chip answers 0 to everything but its power control.
		if (id == 0 && (power_control & POWER_CONTROL_POWER) == 0) {
			return 0;
		}

		DEVICE_DEBUG("%s unexpected CHIP_ID 0x%02x\n", get_name(), id);
	}

	return -1;
}

// One state is handled per call. Outside READ, each path must schedule the next call itself, or
// the driver stops; READ relies on the running interval.
void BMM150::RunImpl()
{
	const hrt_abstime now = hrt_absolute_time();

	switch (_state) {
	case STATE::RESET:
		RegisterWrite(Register::POWER_CONTROL, POWER_CONTROL_SOFT_RESET | POWER_CONTROL_POWER);
		_reset_timestamp = now;
		_failure_count = 0;
		_state = STATE::WAIT_FOR_RESET;
		perf_count(_reset_perf);
		ScheduleDelayed(10000);
		break;

	case STATE::WAIT_FOR_RESET: {
			const uint8_t power_control = RegisterRead(Register::POWER_CONTROL);

			if (RegisterRead(Register::CHIP_ID) == chip_identification
			    && (power_control & POWER_CONTROL_POWER) != 0
			    && (power_control & POWER_CONTROL_SOFT_RESET) == 0
			    && RegisterRead(Register::OP_MODE) == OP_MODE_SLEEP) {
				RegisterSetBits(Register::OP_MODE, OP_MODE_SELF_TEST);
				_state = STATE::SELF_TEST_CHECK;
				ScheduleDelayed(10000);

			} else if (now - _reset_timestamp > RESET_TIMEOUT_US) {
				// Never came out of the reset: start over.
				_state = STATE::RESET;
				ScheduleDelayed(100000);

			} else {
				ScheduleDelayed(10000);
			}
		}
		break;

	case STATE::SELF_TEST_CHECK: {
			// The chip clears this bit when the test is done. A failed read returns 0xFF, which
			// has the bit set, so it counts as still running until the timeout.
			if ((RegisterRead(Register::OP_MODE) & OP_MODE_SELF_TEST) != 0) {
				if (now - _reset_timestamp > SELF_TEST_TIMEOUT_US) {
					_state = STATE::RESET;
					ScheduleDelayed(10000);

				} else {
					ScheduleDelayed(100000);
				}

				break;
			}

			const bool x = (RegisterRead(Register::DATAX_LSB) & 0x01) != 0;
			const bool y = (RegisterRead(Register::DATAY_LSB) & 0x01) != 0;
			const bool z = (RegisterRead(Register::DATAZ_LSB) & 0x01) != 0;

			if (!(x && y && z)) {
				// The perf counter doubles as the attempt counter and is not cleared by a reset.
				// Failures one to five each cause a reset; from the sixth on, the driver logs the
				// error and uses the chip anyway.
				if (perf_event_count(_self_test_failed_perf) < SELF_TEST_ATTEMPTS) {
					TAV_ERR("self test failed, resetting");
					perf_count(_self_test_failed_perf);
					_state = STATE::RESET;
					ScheduleDelayed(1000000);
					break;
				}

				TAV_ERR("self test still failing after %d attempts", SELF_TEST_ATTEMPTS);
			}

			_state = STATE::READ_TRIM;
			ScheduleDelayed(10000);
		}
		break;

	case STATE::READ_TRIM:
		if (ReadTrim()) {
			_state = STATE::CONFIGURE;
			ScheduleDelayed(1000);

		} else {
			perf_count(_bad_register_perf);
			_state = STATE::RESET;
			ScheduleDelayed(100000);
		}

		break;

	case STATE::CONFIGURE:
		if (Configure()) {
			_state = STATE::READ;
			// From here on RunImpl is called periodically, so READ can break without scheduling
			// anything.
			ScheduleOnInterval(SAMPLE_INTERVAL_US, SAMPLE_INTERVAL_US);

		} else if (now - _reset_timestamp > RESET_TIMEOUT_US) {
			_state = STATE::RESET;
			ScheduleDelayed(100000);

		} else {
			// Try the configuration again.
			ScheduleDelayed(100000);
		}

		break;

	case STATE::READ: {
			// X, Y, Z and RHALL (LSB, MSB each), then STATUS.
			uint8_t cmd = static_cast<uint8_t>(Register::DATAX_LSB);
			uint8_t buffer[9] {};
			bool success = false;

			if (transfer(&cmd, 1, buffer, sizeof(buffer)) == 0) {
				const int16_t x = raw_xy(buffer[0], buffer[1]);
				const int16_t y = raw_xy(buffer[2], buffer[3]);
				const int16_t z = raw_z(buffer[4], buffer[5]);
				const uint16_t rhall = raw_rhall(buffer[6], buffer[7]);
				const bool data_ready = (buffer[6] & 0x01) != 0;
				const bool overflow_flag = (buffer[8] & STATUS_OVERFLOW) != 0;

				if (overflow_flag || x == OVERFLOW_XY || y == OVERFLOW_XY || z == OVERFLOW_Z) {
					perf_count(_overflow_perf);

				} else if (data_ready && rhall != 0) {
					_tav_mag.set_error_count(static_cast<uint32_t>(perf_event_count(_bad_register_perf)
								 + perf_event_count(_bad_transfer_perf)
								 + perf_event_count(_self_test_failed_perf)));
					_tav_mag.update(now, compensate_x(_trim_data, x, rhall), compensate_y(_trim_data, y, rhall),
							compensate_z(_trim_data, z, rhall));
					success = true;

					// Good samples pay failures back one for one, so only a surplus of more than
					// FAILURES_BEFORE_RESET triggers a reset. With nothing but failures that is
					// the 11th cycle, about 550 ms.
					if (_failure_count > 0) {
						_failure_count--;
					}
				}

			} else {
				perf_count(_bad_transfer_perf);
			}

			if (!success) {
				_failure_count++;

				if (_failure_count > FAILURES_BEFORE_RESET) {
					Reset();
					return;
				}
			}

			// After a good sample the check waits for its interval; after a failed one it runs at
			// once, since lost register contents may be the cause. Four registers at 100 ms each
			// take about 400 ms per round.
			if (success && now - _last_config_check_timestamp < CONFIG_CHECK_INTERVAL_US) {
				break;
			}

			// One configuration register per check.
			if (RegisterCheck(_register_cfg[_checked_register])) {
				_last_config_check_timestamp = now;
				_checked_register = (_checked_register + 1) % size_register_cfg;

			} else {
				perf_count(_bad_register_perf);
				Reset();
			}
		}
		break;
	}
}

// Three bursts are needed because the trim registers lie in separate blocks, starting at 0x5D,
// 0x62 and 0x68. _trim_data is written only after all three succeed, so a failed transfer leaves
// the old values whole.
bool BMM150::ReadTrim()
{
	uint8_t cmd = static_cast<uint8_t>(Register::DIG_X1);
	uint8_t x1y1[2] {};
	uint8_t z4x2y2[4] {};
	uint8_t z2z1xyz1z3xy2xy1[10] {};

	if (transfer(&cmd, 1, x1y1, sizeof(x1y1)) != 0) {
		return false;
	}

	cmd = static_cast<uint8_t>(Register::DIG_Z4_LSB);

	if (transfer(&cmd, 1, z4x2y2, sizeof(z4x2y2)) != 0) {
		return false;
	}

	cmd = static_cast<uint8_t>(Register::DIG_Z2_LSB);

	if (transfer(&cmd, 1, z2z1xyz1z3xy2xy1, sizeof(z2z1xyz1z3xy2xy1)) != 0) {
		return false;
	}

	const uint8_t *b = z2z1xyz1z3xy2xy1;
	_trim_data.dig_x1 = static_cast<int8_t>(x1y1[0]);
	_trim_data.dig_y1 = static_cast<int8_t>(x1y1[1]);
	_trim_data.dig_z4 = s16(&z4x2y2[0]);
	_trim_data.dig_x2 = static_cast<int8_t>(z4x2y2[2]);
	_trim_data.dig_y2 = static_cast<int8_t>(z4x2y2[3]);
	_trim_data.dig_z2 = s16(&b[0]);
	_trim_data.dig_z1 = u16(&b[2]);
	// Only the low 15 bits are kept: bytes 0x34, 0x9A form 0x9A34 and yield 0x1A34.
	_trim_data.dig_xyz1 = static_cast<uint16_t>(u16(&b[4]) & 0x7FFF);
	_trim_data.dig_z3 = s16(&b[6]);
	_trim_data.dig_xy2 = static_cast<int8_t>(b[8]);
	_trim_data.dig_xy1 = b[9];

	// With any of these at zero the compensation would return 0 for Z, and for X and Y too if it
	// is dig_xyz1, so the caller resets instead.
	return _trim_data.dig_xyz1 != 0 && _trim_data.dig_z2 != 0 && _trim_data.dig_z1 != 0;
}

bool BMM150::Configure()
{
	// The table is applied in order with power control first, because a suspended chip does not
	// answer on the other registers. Write errors are not reported, so the second loop reads
	// everything back.
	for (const auto &reg_cfg : _register_cfg) {
		RegisterSetAndClearBits(reg_cfg.reg, reg_cfg.set_bits, reg_cfg.clear_bits);
	}

	bool success = true;

	for (const auto &reg_cfg : _register_cfg) {
		if (!RegisterCheck(reg_cfg)) {
			success = false;
		}
	}

	_tav_mag.set_scale(0.01f);   // micro tesla to gauss
	return success;
}

bool BMM150::RegisterCheck(const register_config_t &reg_cfg)
{
	// Every bit to set is set and every bit to clear is clear.
	const uint8_t value = RegisterRead(reg_cfg.reg);
	// Each table entry has bits to clear, so the 0xFF of a failed read cannot pass.
	return (value & reg_cfg.set_bits) == reg_cfg.set_bits && (value & reg_cfg.clear_bits) == 0;
}

uint8_t BMM150::RegisterRead(Register reg)
{
	const uint8_t cmd = static_cast<uint8_t>(reg);
	uint8_t buffer = 0;

	if (transfer(&cmd, 1, &buffer, 1) != 0) {
		return 0xFF;
	}

	return buffer;
}

void BMM150::RegisterWrite(Register reg, uint8_t value)
{
	const uint8_t buffer[2] {static_cast<uint8_t>(reg), value};
	transfer(buffer, sizeof(buffer), nullptr, 0);
}

void BMM150::RegisterSetAndClearBits(Register reg, uint8_t setbits, uint8_t clearbits)
{
	const uint8_t orig_val = RegisterRead(reg);
	// Bits in neither mask keep their value. Sleep mode 0x06 with set 0x28 and clear 0x17 becomes
	// 0x28, and an unchanged value saves the write.
	const uint8_t val = static_cast<uint8_t>((orig_val & ~clearbits) | setbits);

	if (orig_val != val) {
		RegisterWrite(reg, val);
	}
}
