#pragma once

/**
 * @file gps_blending.hpp
 *
 * Selection and blending of the solutions of two GPS receivers. With both
 * receivers holding a fix and at least one accuracy kind enabled, the
 * receivers are weighted by their reported speed, horizontal and vertical
 * accuracies and their position, velocity and time are blended; per-receiver
 * position offsets follow the blended solution with a time constant, so that
 * a change of the weights moves the output smoothly instead of making it
 * jump. Otherwise one receiver is picked by fix type and satellite count.
 */

#include <matrix/math.hpp>
#include <uORB/topics/sensor_gps.h>

#include <stdint.h>

class GpsBlending
{
public:
	static constexpr int GPS_MAX_RECEIVERS_BLEND = 2;
	static constexpr uint64_t GPS_TIMEOUT_US = 2000000;
	static constexpr float GPS_TIMEOUT_S = 2.f;

	GpsBlending() = default;

	// The latest solution of receiver `instance` (0 or 1); others are ignored.
	void setGpsData(const sensor_gps_s &gps_data, int instance);

	void setBlendingUseSpeedAccuracy(bool enabled) { _blend_use_spd_acc = enabled; }
	void setBlendingUseHPosAccuracy(bool enabled) { _blend_use_hpos_acc = enabled; }
	void setBlendingUseVPosAccuracy(bool enabled) { _blend_use_vpos_acc = enabled; }
	void setBlendingTimeConstant(float tau_s) { _blending_time_constant = tau_s; }
	// The receiver preferred while not blending, -1 for none.
	void setPrimaryInstance(int primary) { _primary_instance = primary; }

	// Chooses or blends from what the receivers gave so far, `now` in us.
	void update(uint64_t now);

	bool isNewOutputDataAvailable() const { return _is_new_output_data_available; }
	// 0 or 1 for a single receiver, 2 for the blended solution.
	int getSelectedGps() const { return _selected_gps; }
	int getNumberOfGpsSuitableForBlending() const { return _np_gps_suitable_for_blending; }
	// The selected receiver's solution, or the blended one (device id 0).
	const sensor_gps_s &getOutputGpsData() const;

private:
	// True while blending is active (also while it waits for aligned data).
	bool blend_gps_data(uint64_t now);
	// The receivers' states combined by `blend_weights` into _gps_blended_state.
	void gps_blend_states(const float blend_weights[GPS_MAX_RECEIVERS_BLEND]);
	// Moves the per-receiver offsets toward the blended solution.
	void update_gps_offsets(const sensor_gps_s &gps_blended_state);
	// Shifts the blended solution by the weighted offset-corrected receivers.
	void calc_gps_blend_output(sensor_gps_s &gps_blended_state,
				   const float blend_weights[GPS_MAX_RECEIVERS_BLEND]) const;

	// Weights of one accuracy kind over the receivers with at least
	// `min_fix_type`; false when no receiver contributes.
	bool accuracy_weights(float sum_of_squares, uint8_t min_fix_type, float sensor_gps_s::*accuracy,
			      float weights[GPS_MAX_RECEIVERS_BLEND]) const;

	sensor_gps_s _gps_state[GPS_MAX_RECEIVERS_BLEND] {};
	sensor_gps_s _gps_blended_state{};
	bool _gps_updated[GPS_MAX_RECEIVERS_BLEND] {};
	int _selected_gps{0};
	int _np_gps_suitable_for_blending{0};
	int _primary_instance{0};
	bool _fallback_allowed{false};

	bool _is_new_output_data_available{false};

	matrix::Vector2f _NE_pos_offset_m[GPS_MAX_RECEIVERS_BLEND] {};
	float _hgt_offset_mm[GPS_MAX_RECEIVERS_BLEND] {};

	// Per receiver: its time at the last blend, and of its last solution.
	uint64_t _time_prev_us[GPS_MAX_RECEIVERS_BLEND] {};
	uint64_t _time_prev_solution_us[GPS_MAX_RECEIVERS_BLEND] {};

	uint8_t _gps_time_ref_index{0};
	uint8_t _gps_newest_index{0};
	uint8_t _gps_slowest_index{0};

	// Filtered update intervals (s), starting from a common receiver rate.
	float _gps_dt[GPS_MAX_RECEIVERS_BLEND] {0.1f, 0.1f};

	bool _blend_use_spd_acc{false};
	bool _blend_use_hpos_acc{false};
	bool _blend_use_vpos_acc{false};

	float _blending_time_constant{0.f};
};
