// BATTERY_STATUS: one message per battery instance with a new record.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/battery_status.h>

// Converts battery records into scaled integer fields, where special values mark what is unknown.
// send() walks the topic instances and sends a message for each with news; content() does the
// conversion and leaves the voltages to fill_cells(). A battery that is not connected still gets a
// message, with its id, warning, mode and faults but with its measurements marked unknown.
// content() needs only its arguments, so it can be called without a link.
class MavlinkStreamBatteryStatus : public MavlinkStreamOf<MavlinkStreamBatteryStatus>
{
public:
	static constexpr const char *NAME = "BATTERY_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_BATTERY_STATUS;
	unsigned get_size() override
	{
		// Room for the fullest call, in which every advertised instance has a new record.
		return (MAVLINK_MSG_ID_BATTERY_STATUS_LEN + stream_fields::FRAME_OVERHEAD) * _battery_subs.advertised_count();
	}

	// The message of one battery record of topic instance `instance`.
	static mavlink_battery_status_t content(const battery_status_s &b, int instance)
	{
		using stream_fields::saturate;
		mavlink_battery_status_t msg{};
		// The battery id counts from 1; a record without one stands for its instance.
		msg.id = b.id > 0 ? (uint8_t)(b.id - 1) : (uint8_t)instance;
		msg.battery_function = MAV_BATTERY_FUNCTION_ALL;
		msg.type = MAV_BATTERY_TYPE_LIPO;
		msg.current_consumed = b.connected ? saturate<int32_t>(b.discharged_mah) : -1;
		msg.energy_consumed = -1;
		// Amperes go out in units of 10 mA: 12.34 A becomes 1234. A disconnected battery reports
		// -1.
		msg.current_battery = b.connected ? saturate<int16_t>(b.current_filtered_a * 100.0f) : -1;
		// A negative charge is the battery's "unknown" (no cell count): -1 says so.
		msg.battery_remaining = (b.connected && b.remaining >= 0.0f) ?
					stream_fields::rounded<int8_t>(b.remaining * 100.0f, 0, 100) : -1;
		// 0 means "unknown" here, so a known time is held at 1 or more: 0.4 s left goes out as 1,
		// not 0.
		msg.time_remaining = (b.connected && isfinite(b.time_remaining_s)) ?
				     saturate<int32_t>(b.time_remaining_s, 1, INT32_MAX) : 0;
		msg.charge_state = charge_state(b.warning);
		// Only these two modes are passed on; any other is reported as 0.
		msg.mode = (b.mode == battery_status_s::BATTERY_MODE_AUTO_DISCHARGING
			    || b.mode == battery_status_s::BATTERY_MODE_HOT_SWAP) ? b.mode : 0;
		msg.fault_bitmask = b.faults;
		// INT16_MAX says "unknown": a reading beyond the field stops short of it.
		msg.temperature = (b.connected && isfinite(b.temperature)) ?
				  saturate<int16_t>(b.temperature * 100.0f, INT16_MIN, INT16_MAX - 1) : INT16_MAX;

		// UINT16_MAX marks an element as unused, so it has to be written before fill_cells()
		// replaces the elements it has values for. voltages_ext is not touched here and keeps its
		// zeros.
		for (uint16_t &v : msg.voltages) {
			v = UINT16_MAX;
		}

		if (b.connected) {
			fill_cells(b, msg);
		}

		return msg;
	}

private:
	static constexpr int CELLS = sizeof(battery_status_s::voltage_cell_v) / sizeof(float);
	static constexpr int MAIN_CELLS = sizeof(mavlink_battery_status_t::voltages) / sizeof(uint16_t);
	// The highest voltage an element may carry, 65,534 mV, stays one below the "unused" marker so
	// that a real reading can't be mistaken for it.
	static constexpr uint16_t MAX_ELEMENT_MV = UINT16_MAX - 1;

	friend class MavlinkStreamOf<MavlinkStreamBatteryStatus>;
	explicit MavlinkStreamBatteryStatus(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	static uint8_t charge_state(uint8_t warning)
	{
		switch (warning) {
		case battery_status_s::BATTERY_WARNING_NONE: return MAV_BATTERY_CHARGE_STATE_OK;
		case battery_status_s::BATTERY_WARNING_LOW: return MAV_BATTERY_CHARGE_STATE_LOW;
		case battery_status_s::BATTERY_WARNING_CRITICAL: return MAV_BATTERY_CHARGE_STATE_CRITICAL;
		case battery_status_s::BATTERY_WARNING_EMERGENCY: return MAV_BATTERY_CHARGE_STATE_EMERGENCY;
		case battery_status_s::BATTERY_WARNING_FAILED: return MAV_BATTERY_CHARGE_STATE_FAILED;
		case battery_status_s::BATTERY_WARNING_UNHEALTHY: return MAV_BATTERY_CHARGE_STATE_UNHEALTHY;
		case battery_status_s::BATTERY_WARNING_CHARGING: return MAV_BATTERY_CHARGE_STATE_CHARGING;
		default: return MAV_BATTERY_CHARGE_STATE_UNDEFINED;
		}
	}

	// Cell voltages in mV: cells 1..10 in `voltages`, 11..14 in `voltages_ext`. Without
	// cell readings the total goes out as 65,534 mV per element, the rest in the next one.
	static void fill_cells(const battery_status_s &b, mavlink_battery_status_t &msg)
	{
		// The comparison is negated so that a NaN in the first cell also counts as "no cell
		// readings"; written as < 0.0001f it would let NaN through. Only the first cell is looked
		// at.
		if (b.cell_count == 0 || !(b.voltage_cell_v[0] >= 0.0001f)) {
			const float total_mv = b.voltage_filtered_v * 1000.0f;

			// A NaN or negative total fails this test and leaves every element marked unused. The
			// upper limit, 10 * 65,534 - 1 = 655,339 mV, keeps the total within what the ten
			// elements can hold and makes the cast below well defined.
			if (total_mv >= 0.0f && total_mv <= (float)MAIN_CELLS * MAX_ELEMENT_MV - 1.0f) {
				uint32_t left = (uint32_t)total_mv;

				for (int i = 0; i < MAIN_CELLS; i++) {
					// A total of 70,000 mV puts 65,534 in the first element and 4,466 in the
					// second.
					msg.voltages[i] = (uint16_t)(left > MAX_ELEMENT_MV ? MAX_ELEMENT_MV : left);
					left -= msg.voltages[i];

					// Stopping here keeps the remaining elements at UINT16_MAX; going on would
					// overwrite them with 0. A total of 0 mV still writes one 0 first.
					if (left == 0) {
						break;
					}
				}
			}

			return;
		}

		// cell_count comes from the record, so it is clamped to the array before it bounds the
		// loop.
		const int cells = b.cell_count < CELLS ? b.cell_count : CELLS;

		for (int i = 0; i < cells; i++) {
			const uint16_t mv = stream_fields::saturate<uint16_t>(b.voltage_cell_v[i] * 1000.0f, 0, MAX_ELEMENT_MV);

			if (i < MAIN_CELLS) {
				msg.voltages[i] = mv;

			} else {
				// The extension array starts again from 0: cell 11, at i = 10, lands in
				// voltages_ext[0].
				msg.voltages_ext[i - MAIN_CELLS] = mv;
			}
		}
	}

	bool send() override
	{
		bool sent = false;

		for (int i = 0; i < battery_status_s::MAX_INSTANCES; i++) {
			battery_status_s b;

			if (_battery_subs[i].update(&b)) {
				const mavlink_battery_status_t msg = content(b, i);
				mavlink_msg_battery_status_send_struct(_mavlink->get_channel(), &msg);
				sent = true;
			}
		}

		return sent;
	}

	uORB::SubscriptionMultiArray<battery_status_s, battery_status_s::MAX_INSTANCES> _battery_subs{ORB_ID::battery_status};
};
