#pragma once

// The estimate of one battery from its voltage and current: filtered values,
// the charge drawn, the state of charge (from the cell voltage, fused with
// the drawn charge when the capacity is known), the thrust scale for the
// controllers, the remaining flight time and the charge warning, published
// on battery_status.

#include <drivers/drv_hrt.h>
#include <mathlib/math/filter/AlphaFilter.hpp>
#include <parameters/module_params.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/battery_status.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>

#include <stdint.h>

class Battery : public ModuleParams
{
public:
	// `index` 1..9 names the parameters ("BAT<index>_..."); the filters
	// run at `sample_interval_us`. The record is published only while
	// BAT<index>_SOURCE equals `source`.
	Battery(int index, ModuleParams *parent, uint32_t sample_interval_us, uint8_t source);
	~Battery() override = default;

	void updateParams() override;

	void updateVoltage(float voltage_v);
	void updateCurrent(float current_a);
	void setConnected(bool connected) { _connected = connected; }
	void setPriority(uint8_t priority) { _priority = priority; }

	// Runs one estimation step at `timestamp` and publishes the record.
	void updateAndPublishBatteryStatus(hrt_abstime timestamp);

	// The record of the latest step.
	battery_status_s getBatteryStatus() const;

	int index() const { return _index; }

	// Below this filtered voltage nothing is attached.
	static constexpr float LITHIUM_BATTERY_RECOGNITION_VOLTAGE = 2.1f;

protected:
	struct ParamHandles {
		param_t v_empty;
		param_t v_charged;
		param_t n_cells;
		param_t capacity;
		param_t v_load_drop;
		param_t r_internal;
		param_t low_thr;
		param_t crit_thr;
		param_t emergen_thr;
		param_t source;
		param_t bat_avrg_current;
	};

	struct Params {
		float v_empty;
		float v_charged;
		int32_t n_cells;
		float capacity;
		float v_load_drop;
		float r_internal;
		float low_thr;
		float crit_thr;
		float emergen_thr;
		int32_t source;
		float bat_avrg_current;
	};

	// The handle of "BAT<index>_<suffix>" (suffix like "V_EMPTY").
	param_t findIndexed(const char *format) const;

	ParamHandles _param_handles{};
	Params _params{};

private:
	void updateBatteryStatus(hrt_abstime timestamp);
	void sumDischarged(hrt_abstime timestamp, float current_a);
	float calculateStateOfChargeVoltageBased(float voltage_v, float current_a);
	void estimateStateOfCharge();
	uint8_t determineWarning(float state_of_charge) const;
	void computeScale();
	float computeRemainingTime(float current_a);
	bool cellCountKnown() const { return _params.n_cells > 0; }

	int _index{1};
	bool _first_parameter_update{true};
	uORB::Subscription _vehicle_thrust_setpoint_0_sub{ORB_ID(vehicle_thrust_setpoint)};
	uORB::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	uORB::PublicationMulti<battery_status_s, 1> _battery_status_pub{ORB_ID(battery_status)};

	bool _external_state_of_charge{false};
	bool _connected{false};
	const uint8_t _source;
	uint8_t _priority{0};
	bool _battery_initialized{false};

	float _voltage_v{0.f};
	AlphaFilter<float> _voltage_filter_v;
	float _current_a{-1.f};
	AlphaFilter<float> _current_filter_a;
	AlphaFilter<float> _current_average_filter_a;
	AlphaFilter<float> _throttle_filter;

	float _discharged_mah{0.f};
	float _discharged_mah_loop{0.f};
	// -1: not known (no estimate yet, or no cell count configured).
	float _state_of_charge_volt_based{-1.f};
	float _state_of_charge{-1.f};
	float _scale{1.f};
	uint8_t _warning{battery_status_s::BATTERY_WARNING_NONE};
	float _time_remaining_s{NAN};

	hrt_abstime _last_timestamp{0};
	hrt_abstime _last_unconnected_timestamp{0};
	bool _armed{false};
};
