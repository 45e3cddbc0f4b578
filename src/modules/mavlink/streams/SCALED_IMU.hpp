// SCALED_IMU (and SCALED_IMU2, SCALED_IMU3 for the second and third IMU): one IMU's
// acceleration, rate and magnetic field in the message's integer units.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/sensor_mag.h>
#include <uORB/topics/vehicle_imu.h>
#include <uORB/topics/vehicle_imu_status.h>

// The three messages have the same fields: T sends the content as its own message.
template<class T, uint8_t INSTANCE>
class ScaledImuStream : public MavlinkStreamOf<T>
{
public:
	unsigned get_size() override
	{
		// Either topic is enough, because send() also goes out on magnetometer news alone. The
		// length of SCALED_IMU serves for all three messages, as their fields are the same.
		return (_imu_sub.advertised() || _mag_sub.advertised()) ? MAVLINK_MSG_ID_SCALED_IMU_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

	// The message of an IMU record (with its status, when there is one) and a
	// magnetometer record (when there is one).
	static mavlink_scaled_imu_t content(const vehicle_imu_s &imu, const vehicle_imu_status_s *status,
					    const sensor_mag_s *mag)
	{
		using stream_fields::saturate;
		static constexpr float MG_PER_MS2 = 1000.0f * 0.10197162f;   // 1000 / 9.80665
		mavlink_scaled_imu_t msg{};
		// The intervals are in microseconds. An interval of 0 leaves its group of fields at 0 and
		// keeps the divisions below from dividing by zero.
		const float dv_dt = imu.delta_velocity_dt > 0 ? (float)imu.delta_velocity_dt * 1e-6f : 0.0f;
		const float da_dt = imu.delta_angle_dt > 0 ? (float)imu.delta_angle_dt * 1e-6f : 0.0f;

		if (dv_dt > 0.0f) {
			// The record holds a velocity change over an interval, so dividing gives the mean
			// acceleration: 0.0245 m/s over 2500 us is 9.8 m/s^2, or about 999 mg.
			msg.xacc = saturate<int16_t>(imu.delta_velocity[0] / dv_dt * MG_PER_MS2);
			msg.yacc = saturate<int16_t>(imu.delta_velocity[1] / dv_dt * MG_PER_MS2);
			msg.zacc = saturate<int16_t>(imu.delta_velocity[2] / dv_dt * MG_PER_MS2);
		}

		if (da_dt > 0.0f) {
			// The same for angles, in mrad/s: 0.001 rad over 2500 us is 0.4 rad/s, sent as 400.
			msg.xgyro = saturate<int16_t>(imu.delta_angle[0] / da_dt * 1000.0f);
			msg.ygyro = saturate<int16_t>(imu.delta_angle[1] / da_dt * 1000.0f);
			msg.zgyro = saturate<int16_t>(imu.delta_angle[2] / da_dt * 1000.0f);
		}

		if (mag != nullptr) {
			// Gauss to milligauss: 0.25 becomes 250.
			msg.xmag = saturate<int16_t>(mag->x * 1000.0f);
			msg.ymag = saturate<int16_t>(mag->y * 1000.0f);
			msg.zmag = saturate<int16_t>(mag->z * 1000.0f);
		}

		// The IMU's sample time wins once an IMU record has arrived. Until then the magnetometer's
		// is used, and 0 when there is neither.
		msg.time_boot_ms = (uint32_t)((imu.timestamp != 0 ? imu.timestamp_sample : (mag ? mag->timestamp_sample : 0)) / 1000);

		// 0 means "no temperature": the first finite reading, and 0.00 °C sent as 0.01.
		const float candidates[] = {status ? status->temperature_accel : NAN, status ? status->temperature_gyro : NAN,
					    mag ? mag->temperature : NAN
					   };

		// The order of the candidates is the preference: accelerometer, gyro, then magnetometer. A
		// missing record contributes NaN and is passed over.
		for (float t : candidates) {
			if (isfinite(t)) {
				// Hundredths of a degree: 25.37 °C becomes 2537. A reading of 0.004 °C rounds to 0
				// and is then raised to 1.
				msg.temperature = stream_fields::rounded<int16_t>(t * 100.0f);
				msg.temperature = msg.temperature == 0 ? 1 : msg.temperature;
				break;
			}
		}

		return msg;
	}

protected:
	explicit ScaledImuStream(Mavlink *mavlink) : MavlinkStreamOf<T>(mavlink) {}

private:
	bool send() override
	{
		// Both updates run before the test, so that news on one topic does not leave the other's
		// record stale.
		const bool imu_news = _imu_sub.update(&_imu);
		const bool mag_news = stream_fields::update_newest(_mag_sub, _mag);

		if (!imu_news && !mag_news) {
			return false;
		}

		vehicle_imu_status_s status;
		// The status is read afresh but does not count as news: a change in it alone sends
		// nothing.
		const bool have_status = _status_sub.copy(&status);
		// _mag starts zeroed, so a timestamp of 0 means that no magnetometer record has been
		// received yet.
		const bool have_mag = _mag.timestamp != 0;
		const mavlink_scaled_imu_t msg = content(_imu, have_status ? &status : nullptr, have_mag ? &_mag : nullptr);
		// Resolved at compile time through T, so each derived class must offer a static
		// send_message() with this signature.
		T::send_message(this->_mavlink->get_channel(), msg);
		return true;
	}

	uORB::Subscription _imu_sub{ORB_ID(vehicle_imu), INSTANCE};
	uORB::Subscription _status_sub{ORB_ID(vehicle_imu_status), INSTANCE};
	uORB::Subscription _mag_sub{ORB_ID(sensor_mag), INSTANCE};
	// The last records are kept between calls, so a message triggered by one sensor repeats the
	// latest values of the other.
	vehicle_imu_s _imu{};
	sensor_mag_s _mag{};
};

class MavlinkStreamScaledImu : public ScaledImuStream<MavlinkStreamScaledImu, 0>
{
public:
	static constexpr const char *NAME = "SCALED_IMU";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SCALED_IMU;

	static void send_message(mavlink_channel_t channel, const mavlink_scaled_imu_t &msg)
	{
		mavlink_msg_scaled_imu_send_struct(channel, &msg);
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamScaledImu>;
	explicit MavlinkStreamScaledImu(Mavlink *mavlink) : ScaledImuStream(mavlink) {}
};
