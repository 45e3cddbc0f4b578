// The combustion engine's controller: speed, fuel, pressures and temperatures.
#pragma once

#include "record_stream.hpp"

#include <uORB/topics/internal_combustion_engine_status.h>

// Maps one engine record to one message, mostly by copying values that already have the message's
// units. The class gives its base template the topic, the message id and length, the send function
// and the conversion, and keeps no state of its own. content() starts from a zeroed message, so a
// message field it doesn't set goes out as 0.
class MavlinkStreamEfiStatus :
	public MavlinkRecordStream<MavlinkStreamEfiStatus, internal_combustion_engine_status_s, mavlink_efi_status_t>
{
public:
	static constexpr const char *NAME = "EFI_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_EFI_STATUS;
	static constexpr unsigned LEN = MAVLINK_MSG_ID_EFI_STATUS_LEN;
	static constexpr auto SEND_MESSAGE = &mavlink_msg_efi_status_send_struct;
	static const orb_metadata *topic() { return ORB_ID(internal_combustion_engine_status); }

	// The record's temperatures are kelvin, the message's degrees Celsius.
	static mavlink_efi_status_t content(const internal_combustion_engine_status_s &engine)
	{
		// The offset between the two scales; one kelvin and one degree Celsius are steps of the
		// same size, so subtracting it is the whole conversion.
		constexpr float ZERO_CELSIUS_K = 273.15f;
		mavlink_efi_status_t msg{};
		msg.health = engine.state;
		msg.ecu_index = engine.ecu_index;
		// The message field is a float, which holds whole numbers exactly up to 16,777,216, far
		// above any engine speed.
		msg.rpm = (float)engine.engine_speed_rpm;
		msg.fuel_consumed = engine.estimated_consumed_fuel_volume_cm3;
		msg.fuel_flow = engine.fuel_consumption_rate_cm3pm;
		msg.engine_load = engine.engine_load_percent;
		// The record has a single throttle position, so it fills both this field and throttle_out
		// below.
		msg.throttle_position = engine.throttle_position_percent;
		msg.throttle_out = engine.throttle_position_percent;
		msg.spark_dwell_time = engine.spark_dwell_time_ms;
		msg.barometric_pressure = engine.atmospheric_pressure_kpa;
		msg.intake_manifold_pressure = engine.intake_manifold_pressure_kpa;
		// 363.15 K becomes 90 °C. A NaN reading stays NaN through the subtraction, while a reading
		// of 0 comes out as -273.15, not as 0.
		msg.intake_manifold_temperature = engine.intake_manifold_temperature - ZERO_CELSIUS_K;
		msg.cylinder_head_temperature = engine.cylinder_head_temperature - ZERO_CELSIUS_K;
		msg.exhaust_gas_temperature = engine.exhaust_gas_temperature - ZERO_CELSIUS_K;
		msg.ignition_timing = engine.ignition_timing_deg;
		msg.injection_time = engine.injection_time_ms;
		msg.pt_compensation = engine.lambda_coefficient;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamEfiStatus>;
	explicit MavlinkStreamEfiStatus(Mavlink *mavlink) : MavlinkRecordStream(mavlink) {}
};
