// SYS_STATUS: the sensors' presence and health from the health report, the processor
// load and the battery with the least charge left.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/battery_status.h>
#include <uORB/topics/cpuload.h>
#include <uORB/topics/health_report.h>
#include <uORB/topics/vehicle_status.h>

class MavlinkStreamSysStatus : public MavlinkStreamOf<MavlinkStreamSysStatus>
{
public:
	static constexpr const char *NAME = "SYS_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SYS_STATUS;
	unsigned get_size() override { return MAVLINK_MSG_ID_SYS_STATUS_LEN + stream_fields::FRAME_OVERHEAD; }

	// The three sensor masks (and their extended ones) from a health report while in
	// navigation state `nav_state`.
	static void fill_sensor_bits(const health_report_s &health, uint8_t nav_state, mavlink_sys_status_t &msg)
	{
		// Health components of the report (bit n: component n).
		struct Pair {
			uint64_t component;
			uint32_t bit;
		};
		static constexpr Pair PAIRS[] = {
			{1ull << 11, MAV_SYS_STATUS_SENSOR_BATTERY},           // battery
			{1ull << 8, MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS},      // motors_escs
			{1ull << 19, MAV_SYS_STATUS_OBSTACLE_AVOIDANCE},       // avoidance
			{1ull << 28, MAV_SYS_STATUS_SENSOR_3D_ACCEL},          // accel
			{1ull << 29, MAV_SYS_STATUS_SENSOR_3D_GYRO},           // gyro
			{1ull << 27, MAV_SYS_STATUS_SENSOR_3D_MAG},            // magnetometer
			{1ull << 3, MAV_SYS_STATUS_SENSOR_GPS},                // gps
			{1ull << 7, MAV_SYS_STATUS_SENSOR_RC_RECEIVER},        // remote_control
			{1ull << 17, MAV_SYS_STATUS_AHRS},                     // local_position_estimate
			{1ull << 1, MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE},  // absolute_pressure
			{1ull << 2, MAV_SYS_STATUS_SENSOR_DIFFERENTIAL_PRESSURE}, // differential_pressure
		};
		static constexpr uint64_t PARACHUTE = 1ull << 26;

		if (nav_state < 64 && (health.can_arm_mode_flags >> nav_state) & 1u) {
			msg.onboard_control_sensors_health |= MAV_SYS_STATUS_PREARM_CHECK;
		}

		for (const Pair &p : PAIRS) {
			apply(health, p.component, p.bit, msg.onboard_control_sensors_present, msg.onboard_control_sensors_enabled,
			      msg.onboard_control_sensors_health);
		}

		apply(health, PARACHUTE, MAV_SYS_STATUS_RECOVERY_SYSTEM, msg.onboard_control_sensors_present_extended,
		      msg.onboard_control_sensors_enabled_extended, msg.onboard_control_sensors_health_extended);
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamSysStatus>;
	explicit MavlinkStreamSysStatus(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	static void apply(const health_report_s &health, uint64_t component, uint32_t bit, uint32_t &present,
			  uint32_t &enabled, uint32_t &healthy)
	{
		const uint64_t faults = health.health_warning_flags | health.health_error_flags
					| health.arming_check_warning_flags | health.arming_check_error_flags;
		const bool is_present = (health.health_is_present_flags & component) != 0;
		const bool is_healthy = (faults & component) == 0;
		present |= is_present ? bit : 0u;
		healthy |= is_healthy ? bit : 0u;
		enabled |= (is_present || !is_healthy) ? bit : 0u;
	}

	bool send() override
	{
		bool news = _status_sub.updated();
		news |= _cpuload_sub.updated();

		for (uORB::Subscription &s : _battery_subs) {
			news |= s.updated();
		}

		if (!news) {
			return false;
		}

		vehicle_status_s status{};
		cpuload_s cpuload{};
		health_report_s health{};
		_status_sub.copy(&status);
		_cpuload_sub.copy(&cpuload);
		_health_sub.copy(&health);

		// The connected battery with the least charge left; the lower instance on a tie.
		battery_status_s weakest{};
		bool found = false;

		for (uORB::Subscription &s : _battery_subs) {
			battery_status_s b{};

			if (s.copy(&b) && b.connected && (!found || b.remaining < weakest.remaining)) {
				weakest = b;
				found = true;
			}
		}

		mavlink_sys_status_t msg{};
		fill_sensor_bits(health, status.nav_state, msg);
		msg.load = stream_fields::saturate<uint16_t>(cpuload.load * 1000.0f);
		if (found) {
			// UINT16_MAX and -1 say "unknown": a reading beyond the field stops short of them.
			msg.voltage_battery = stream_fields::saturate<uint16_t>(weakest.voltage_filtered_v * 1000.0f, 0, UINT16_MAX - 1);
			msg.current_battery = stream_fields::saturate<int16_t>(weakest.current_filtered_a * 100.0f);
			// A negative charge is the battery's "unknown" (no cell count): -1 says so.
			msg.battery_remaining = (isfinite(weakest.remaining) && weakest.remaining >= 0.0f) ?
						stream_fields::saturate<int8_t>(ceilf(weakest.remaining * 100.0f), 0, 100) : -1;

		} else {
			msg.voltage_battery = UINT16_MAX;
			msg.current_battery = -1;
			msg.battery_remaining = -1;
		}

		mavlink_msg_sys_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _cpuload_sub{ORB_ID(cpuload)};
	uORB::Subscription _health_sub{ORB_ID(health_report)};
	uORB::SubscriptionMultiArray<battery_status_s, battery_status_s::MAX_INSTANCES> _battery_subs{ORB_ID::battery_status};
};
