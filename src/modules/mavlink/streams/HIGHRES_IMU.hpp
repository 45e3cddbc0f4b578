// HIGHRES_IMU: the selected IMU's acceleration and rate less the primary estimator's
// biases, the magnetic field, air data and differential pressure.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/differential_pressure.h>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_imu.h>
#include <uORB/topics/vehicle_magnetometer.h>

// Combines the selected IMU's newest sample with bias corrections and the latest magnetometer, air
// and differential pressure records. That sample paces the stream: without it send() returns
// before reading the other sensors, whose news then stays pending for the next message. The
// selector picks the bias instance, and the device ids in the bias record decide which corrections
// apply and which magnetometer is followed. _mag_instance keeps that last choice between calls.
class MavlinkStreamHighresImu : public MavlinkStreamOf<MavlinkStreamHighresImu>
{
public:
	static constexpr const char *NAME = "HIGHRES_IMU";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_HIGHRES_IMU;
	unsigned get_size() override { return MAVLINK_MSG_ID_HIGHRES_IMU_LEN + stream_fields::FRAME_OVERHEAD; }

	// Bits of `fields_updated`: accelerometer, gyroscope, magnetometer, pressures and
	// altitude, temperature.
	static constexpr uint16_t FIELDS_IMU = 0x3F;
	static constexpr uint16_t FIELDS_IMU_MAG = 0x1FF;
	// Bits 9, 11 and 12. Bit 10 between them is the differential pressure, which comes from
	// another topic and has its own flag.
	static constexpr uint16_t FIELDS_AIR_DATA = 0x1A00;
	static constexpr uint16_t FIELDS_DIFF_PRESSURE = 0x400;

private:
	static constexpr float PA_PER_HPA = 100.0f;

	friend class MavlinkStreamOf<MavlinkStreamHighresImu>;
	explicit MavlinkStreamHighresImu(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	// A change over an interval of `dt_us` as a rate; 0 without an interval.
	static matrix::Vector3f rate_of(const float delta[3], uint16_t dt_us)
	{
		// The interval is in microseconds: 0.05 m/s gained over 5000 us gives 10 m/s^2. The test
		// keeps a zero interval from dividing by zero.
		return dt_us > 0 ? matrix::Vector3f(delta) / ((float)dt_us * 1e-6f) : matrix::Vector3f{};
	}

	bool send() override
	{
		sensor_selection_s selection{};
		_selection_sub.copy(&selection);
		vehicle_imu_s imu{};
		bool found = false;

		for (uORB::Subscription &s : _imu_subs) {
			// update() runs before the ids are compared, so news of an IMU that is not selected is
			// read and dropped. imu may then hold another sensor's sample, which is why found, not
			// the content of imu, decides whether to go on.
			if (s.update(&imu) && imu.accel_device_id == selection.accel_device_id) {
				found = true;
				break;
			}
		}

		if (!found) {
			return false;
		}

		estimator_selector_status_s selector;

		// Must come before the bias is copied, so that the biases are those of the estimator now
		// in use.
		if (_selector_sub.update(&selector) && selector.primary_instance != _bias_sub.get_instance()) {
			_bias_sub.ChangeInstance(selector.primary_instance);
		}

		estimator_sensor_bias_s bias{};
		_bias_sub.copy(&bias);

		matrix::Vector3f accel = rate_of(imu.delta_velocity, imu.delta_velocity_dt);
		matrix::Vector3f gyro = rate_of(imu.delta_angle, imu.delta_angle_dt);

		// A bias belongs to one physical sensor. While the estimator and the selection name
		// different devices, the uncorrected value is sent instead of one shifted by another
		// sensor's bias. Id 0 also covers a missing bias record, as bias is zeroed above.
		if (bias.accel_device_id != 0 && bias.accel_device_id == imu.accel_device_id) {
			accel -= matrix::Vector3f(bias.accel_bias);
		}

		if (bias.gyro_device_id != 0 && bias.gyro_device_id == imu.gyro_device_id) {
			gyro -= matrix::Vector3f(bias.gyro_bias);
		}

		vehicle_magnetometer_s mag{};
		// Only update() tells new from old; the copy() below fetches the last record again, so
		// that the field is still filled when there is no news.
		const bool mag_news = _mag_subs[_mag_instance].update(&mag);

		if (!mag_news) {
			_mag_subs[_mag_instance].copy(&mag);
		}

		// The estimator may use another magnetometer: follow the instance it uses.
		if (bias.mag_device_id != 0 && bias.mag_device_id != mag.device_id) {
			// copy() also finds an instance whose record was already read. If none has the wanted
			// id, mag and _mag_instance stay as they are, and the id test after the loop leaves
			// the field uncorrected.
			for (int i = 0; i < _mag_subs.size(); i++) {
				vehicle_magnetometer_s other;

				if (_mag_subs[i].copy(&other) && other.device_id == bias.mag_device_id) {
					_mag_instance = i;
					mag = other;
					break;
				}
			}
		}

		matrix::Vector3f field{mag.magnetometer_ga};

		if (bias.mag_device_id != 0 && bias.mag_device_id == mag.device_id) {
			field -= matrix::Vector3f(bias.mag_bias);
		}

		// An old record is sent again without its flag in fields_updated; with no record at all
		// the zeros remain. The differential pressure below works the same way.
		vehicle_air_data_s air{};
		const bool air_news = _air_sub.update(&air);

		if (!air_news) {
			_air_sub.copy(&air);
		}

		differential_pressure_s diff{};
		const bool diff_news = _diff_sub.update(&diff);

		if (!diff_news) {
			_diff_sub.copy(&diff);
		}

		mavlink_highres_imu_t msg{};
		msg.time_usec = imu.timestamp_sample;
		msg.xacc = accel(0);
		msg.yacc = accel(1);
		msg.zacc = accel(2);
		msg.xgyro = gyro(0);
		msg.ygyro = gyro(1);
		msg.zgyro = gyro(2);
		msg.xmag = field(0);
		msg.ymag = field(1);
		msg.zmag = field(2);
		// The message carries pressures in hPa.
		msg.abs_pressure = air.baro_pressure_pa / PA_PER_HPA;
		msg.diff_pressure = diff.differential_pressure_pa / PA_PER_HPA;
		msg.pressure_alt = air.baro_alt_meter;
		msg.temperature = air.baro_temp_celcius;
		// A new magnetometer and air record without new differential pressure gives 0x1FF | 0x1A00
		// = 0x1BFF; with IMU news alone it is 0x3F.
		msg.fields_updated = (mag_news ? FIELDS_IMU_MAG : FIELDS_IMU) | (air_news ? FIELDS_AIR_DATA : 0)
				     | (diff_news ? FIELDS_DIFF_PRESSURE : 0);
		msg.id = 0;
		mavlink_msg_highres_imu_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::SubscriptionMultiArray<vehicle_imu_s, 3> _imu_subs{ORB_ID::vehicle_imu};
	uORB::Subscription _selection_sub{ORB_ID(sensor_selection)};
	uORB::Subscription _selector_sub{ORB_ID(estimator_selector_status)};
	uORB::Subscription _bias_sub{ORB_ID(estimator_sensor_bias)};
	uORB::SubscriptionMultiArray<vehicle_magnetometer_s, 4> _mag_subs{ORB_ID::vehicle_magnetometer};
	uORB::Subscription _air_sub{ORB_ID(vehicle_air_data)};
	uORB::Subscription _diff_sub{ORB_ID(differential_pressure)};
	int _mag_instance{0};
};
