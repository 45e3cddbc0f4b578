/*
 * Keeps the last solution of each receiver and gives at most one new output per update(). update()
 * first tries blend_gps_data(): true means blending owns the output, even with nothing new yet,
 * and false makes it pick one receiver and clear the position offsets. A blend takes three steps
 * in a fixed order: a raw weighted mean, the offsets filtered toward that mean, then the mean
 * moved to where the offset-corrected receivers lie. The caller's `now` is compared with the
 * solutions' own time stamps, so both must come from the same clock.
 */
#include "gps_blending.hpp"

#include <geo/geo.h>
#include <mathlib/math/Limits.hpp>

#include <math.h>

using matrix::Vector2f;

namespace
{

// Accuracies below this are taken as not reported.
constexpr float MIN_ACCURACY = 0.001f;

// Widened to double before scaling: a float's 24-bit significand cannot hold every 1e-7 degree
// step of an int32 coordinate.
double lat_deg(const sensor_gps_s &gps) { return static_cast<double>(gps.lat) * 1e-7; }
double lon_deg(const sensor_gps_s &gps) { return static_cast<double>(gps.lon) * 1e-7; }

// Rounds to the nearest unit, where a bare cast would cut toward zero. 180 degrees gives 1.8e9,
// which still fits an int32.
int32_t to_e7(double deg) { return static_cast<int32_t>(llround(deg * 1e7)); }

// North/east vector (m) from position `from` to position `to`.
Vector2f vector_between(double from_lat, double from_lon, double to_lat, double to_lon)
{
	float north = 0.f;
	float east = 0.f;
	get_vector_to_next_waypoint(from_lat, from_lon, to_lat, to_lon, north, east);
	return Vector2f{north, east};
}

Vector2f vector_between(const sensor_gps_s &from, const sensor_gps_s &to)
{
	return vector_between(lat_deg(from), lon_deg(from), lat_deg(to), lon_deg(to));
}

// Seconds from `earlier` to `later` (negative when `later` is before).
float seconds_between(uint64_t earlier, uint64_t later)
{
	// The unsigned difference wraps when `later` is before `earlier`; read as signed it becomes
	// the negative interval.
	return static_cast<float>(static_cast<int64_t>(later - earlier)) * 1e-6f;
}

// `base` moved by the weighted differences of `values` from it; differences
// keep the full resolution of large time stamps.
uint64_t weighted_time(uint64_t base, const uint64_t values[2], const float weights[2])
{
	float shift = 0.f;

	for (int i = 0; i < 2; i++) {
		shift += weights[i] * static_cast<float>(static_cast<int64_t>(values[i] - base));
	}

	// A negative shift wraps as unsigned, and the addition wraps back to an earlier time. With
	// base 1000000, values 1000000 and 1040000 and weights 0.8 and 0.2, the shift is 8000 and the
	// result 1008000.
	return base + static_cast<uint64_t>(static_cast<int64_t>(lroundf(shift)));
}

// The smaller positive of `current` and `candidate`.
float smallest_positive(float current, float candidate)
{
	// A `current` of zero or less counts as not reported and gives way to any positive candidate;
	// a NaN candidate fails the comparison and is ignored.
	if (candidate > 0.f && (current <= 0.f || candidate < current)) {
		return candidate;
	}

	return current;
}

} // namespace

void GpsBlending::setGpsData(const sensor_gps_s &gps_data, int instance)
{
	if (instance >= 0 && instance < GPS_MAX_RECEIVERS_BLEND) {
		_gps_state[instance] = gps_data;
		_gps_updated[instance] = true;
	}
}

// The reference points into this object, so its contents change with later calls of setGpsData()
// and update().
const sensor_gps_s &GpsBlending::getOutputGpsData() const
{
	if (_selected_gps >= 0 && _selected_gps < GPS_MAX_RECEIVERS_BLEND) {
		return _gps_state[_selected_gps];
	}

	return _gps_blended_state;
}

void GpsBlending::update(uint64_t now)
{
	// Cleared first, because blend_gps_data() can return true while it waits, without touching
	// this flag.
	_is_new_output_data_available = false;

	if (blend_gps_data(now)) {
		return;
	}

	// One receiver: the better fix, or with an equal fix the more satellites.
	const sensor_gps_s &gps0 = _gps_state[0];
	const sensor_gps_s &gps1 = _gps_state[1];
	int choice = 0;

	// A higher fix type wins only with satellites in use: fix 3 with 0 satellites does not
	// displace fix 2 with 12. A full tie keeps receiver 0.
	if ((gps1.fix_type > gps0.fix_type && gps1.satellites_used > 0)
	    || (gps1.fix_type == gps0.fix_type && gps1.satellites_used > gps0.satellites_used)) {
		choice = 1;
	}

	// Offsets from an earlier blend must not carry over: starting from zero, the next blend begins
	// at its raw weighted mean.
	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		_NE_pos_offset_m[i].zero();
		_hgt_offset_mm[i] = 0.f;
	}

	// The primary is kept unless it timed out or has a worse fix than the
	// choice: a primary without a fix must not hide a receiver with one.
	if (_primary_instance >= 0 && _primary_instance < GPS_MAX_RECEIVERS_BLEND && _primary_instance != choice
	    && !_fallback_allowed && _gps_state[_primary_instance].fix_type >= _gps_state[choice].fix_type) {
		// _fallback_allowed is not reset anywhere in this class, so after one time-out of the
		// primary the choice stays with fix type and satellite count, even when the primary
		// returns.
		choice = _primary_instance;
	}

	_selected_gps = choice;
	// A solution is reported as new once; the flag is set again by the next setGpsData() for this
	// receiver.
	_is_new_output_data_available = _gps_updated[choice];
	_gps_updated[choice] = false;
}

bool GpsBlending::blend_gps_data(uint64_t now)
{
	// Update intervals, time-outs and which receivers have a fix.
	float dt_max = 0.f;
	// A safe upper start for the minimum: the filtered intervals stay below it, since only raw
	// intervals under GPS_TIMEOUT_S enter the filter.
	float dt_min = GPS_TIMEOUT_S;
	_np_gps_suitable_for_blending = 0;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		sensor_gps_s &gps = _gps_state[i];

		// Each solution once, against the one before it (not against the
		// last blend, which would count the time spent waiting as interval).
		if (gps.timestamp > _time_prev_solution_us[i]) {
			const float raw_dt = seconds_between(_time_prev_solution_us[i], gps.timestamp);

			// Leaves out gaps of 2 s or more, such as an outage or a first solution measured from
			// time 0, which would distort the rate for many updates. Otherwise a tenth of the
			// change is taken: 0.1 s followed by a raw 0.2 s gives 0.11 s.
			if (raw_dt > 0.f && raw_dt < GPS_TIMEOUT_S) {
				_gps_dt[i] = 0.9f * _gps_dt[i] + 0.1f * raw_dt;
			}

			_time_prev_solution_us[i] = gps.timestamp;
		}

		// Time 0 marks a receiver that has not reported or is already cleared, so a primary that
		// never spoke does not set off the fallback. The check of `now` against the time stamp
		// keeps a solution newer than `now` from wrapping into a huge age.
		if (gps.timestamp != 0 && now >= gps.timestamp && now - gps.timestamp >= GPS_TIMEOUT_US) {
			gps.timestamp = 0;
			gps.fix_type = 0;
			gps.satellites_used = 0;
			gps.vel_ned_valid = false;

			if (i == _primary_instance) {
				_fallback_allowed = true;
			}

		} else if (gps.fix_type > 1) {
			_np_gps_suitable_for_blending++;

			if (_gps_dt[i] > dt_max) {
				dt_max = _gps_dt[i];
				_gps_slowest_index = static_cast<uint8_t>(i);
			}

			if (_gps_dt[i] < dt_min) {
				dt_min = _gps_dt[i];
			}
		}
	}

	_gps_newest_index = (_gps_state[1].timestamp > _gps_state[0].timestamp) ? 1 : 0;

	if (_np_gps_suitable_for_blending < GPS_MAX_RECEIVERS_BLEND) {
		return false;
	}

	// Sums of the squared accuracies of each enabled kind. Without any, the
	// receivers cannot be weighted and one of them is selected (at once,
	// without waiting for aligned data).
	float speed_accuracy_sum_sq = 0.f;
	float hpos_accuracy_sum_sq = 0.f;
	float vpos_accuracy_sum_sq = 0.f;

	for (const sensor_gps_s &gps : _gps_state) {
		// The fix limits here must agree with the minimum fix types given to accuracy_weights()
		// below: 3 for speed, 2 for horizontal, 3 for vertical.
		if (_blend_use_spd_acc && gps.fix_type > 2 && gps.s_variance_m_s > 0.f) {
			speed_accuracy_sum_sq += gps.s_variance_m_s * gps.s_variance_m_s;
		}

		if (_blend_use_hpos_acc && gps.fix_type > 1 && gps.eph > 0.f) {
			hpos_accuracy_sum_sq += gps.eph * gps.eph;
		}

		if (_blend_use_vpos_acc && gps.fix_type > 2 && gps.epv > 0.f) {
			vpos_accuracy_sum_sq += gps.epv * gps.epv;
		}
	}

	if (!(speed_accuracy_sum_sq > 0.f) && !(hpos_accuracy_sum_sq > 0.f) && !(vpos_accuracy_sum_sq > 0.f)) {
		return false;
	}

	// Blend solutions of about the same time only.
	if ((dt_max - dt_min) < 0.2f * dt_min) {
		// Equal rates: the newest and the other solution must be close in time.
		const int oldest = 1 - _gps_newest_index;

		// Intervals of 0.10 and 0.11 s count as equal, as 0.01 is below 0.02. Solutions 40 ms
		// apart are then blended, while 70 ms exceeds the 50 ms limit and waits.
		if (seconds_between(_gps_state[oldest].timestamp, _gps_state[_gps_newest_index].timestamp) < 0.5f * dt_min) {
			_gps_time_ref_index = _gps_newest_index;

		} else {
			// Waiting still returns true: false would make update() switch to one receiver and
			// zero the offsets between two blends.
			return true;
		}

	} else {
		// Different rates: each new solution of the slowest receiver.
		_gps_time_ref_index = _gps_slowest_index;

		// _time_prev_us is written by update_gps_offsets() during a blend, so a solution of the
		// slowest receiver that was already blended does not start another one.
		if (_gps_state[_gps_slowest_index].timestamp <= _time_prev_us[_gps_slowest_index]) {
			return true;
		}
	}

	// Zeros are required: accuracy_weights() writes only the receivers that contribute, and a kind
	// that is off or fails must add nothing to the mean.
	float speed_weights[GPS_MAX_RECEIVERS_BLEND] {};
	float hpos_weights[GPS_MAX_RECEIVERS_BLEND] {};
	float vpos_weights[GPS_MAX_RECEIVERS_BLEND] {};
	int kinds = 0;

	// The first argument cancels out in the normalization, so 1 here and the sums below lead to
	// weights of the same form.
	if (speed_accuracy_sum_sq > 0.f
	    && accuracy_weights(1.f, 3, &sensor_gps_s::s_variance_m_s, speed_weights)) {
		kinds++;
	}

	if (hpos_accuracy_sum_sq > 0.f
	    && accuracy_weights(hpos_accuracy_sum_sq, 2, &sensor_gps_s::eph, hpos_weights)) {
		kinds++;
	}

	if (vpos_accuracy_sum_sq > 0.f
	    && accuracy_weights(vpos_accuracy_sum_sq, 3, &sensor_gps_s::epv, vpos_weights)) {
		kinds++;
	}

	// Only accuracies too small to weight by: no weights to divide.
	if (kinds == 0) {
		return false;
	}

	float blend_weights[GPS_MAX_RECEIVERS_BLEND];

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		// Each counted kind has weights summing to 1, so their mean does too, which the blending
		// steps rely on. Weights of 0.2, 0.1 and 0.2 for one receiver give 0.5 / 3, about 0.167.
		blend_weights[i] = (speed_weights[i] + hpos_weights[i] + vpos_weights[i]) / static_cast<float>(kinds);
	}

	// The offsets must be filtered against the raw blend, before calc_gps_blend_output()
	// overwrites its position with the smoothed one.
	gps_blend_states(blend_weights);
	update_gps_offsets(_gps_blended_state);
	calc_gps_blend_output(_gps_blended_state, blend_weights);

	_selected_gps = GPS_MAX_RECEIVERS_BLEND;
	_is_new_output_data_available = true;
	return true;
}

bool GpsBlending::accuracy_weights(float sum_of_squares, uint8_t min_fix_type, float sensor_gps_s::*accuracy,
				   float weights[GPS_MAX_RECEIVERS_BLEND]) const
{
	float total = 0.f;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		const float acc = _gps_state[i].*accuracy;

		// A receiver that fails either test keeps weight 0, so the other one gets the full weight
		// of this kind. The lower limit also keeps the division below from blowing up.
		if (_gps_state[i].fix_type >= min_fix_type && acc >= MIN_ACCURACY) {
			// Inverse-square weighting: accuracies 1 and 3 have the sum 10, giving 10 and 1.11,
			// which normalize to 0.9 and 0.1.
			weights[i] = sum_of_squares / (acc * acc);
			total += weights[i];
		}
	}

	// Without a contributor the division below would be 0 / 0 and put NaN into the weights.
	if (!(total > 0.f)) {
		return false;
	}

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		weights[i] /= total;
	}

	return true;
}

void GpsBlending::gps_blend_states(const float blend_weights[GPS_MAX_RECEIVERS_BLEND])
{
	// The heavier receiver is the base, receiver 0 on a tie. Fields without a blending rule below
	// keep the base's values.
	const int base = (blend_weights[1] > blend_weights[0]) ? 1 : 0;
	const sensor_gps_s &base_state = _gps_state[base];
	sensor_gps_s &blended = _gps_blended_state;
	blended = base_state;
	blended.device_id = 0;

	const uint64_t timestamps[GPS_MAX_RECEIVERS_BLEND] {_gps_state[0].timestamp, _gps_state[1].timestamp};
	const uint64_t samples[GPS_MAX_RECEIVERS_BLEND] {_gps_state[0].timestamp_sample, _gps_state[1].timestamp_sample};
	blended.timestamp = weighted_time(base_state.timestamp, timestamps, blend_weights);
	blended.timestamp_sample = weighted_time(base_state.timestamp_sample, samples, blend_weights);

	// The copy brought in the base's velocity; without this reset it would be counted on top of
	// the weighted sum.
	blended.vel_m_s = 0.f;
	blended.vel_n_m_s = 0.f;
	blended.vel_e_m_s = 0.f;
	blended.vel_d_m_s = 0.f;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		const sensor_gps_s &gps = _gps_state[i];
		const float w = blend_weights[i];
		blended.vel_m_s += w * gps.vel_m_s;
		blended.vel_n_m_s += w * gps.vel_n_m_s;
		blended.vel_e_m_s += w * gps.vel_e_m_s;
		blended.vel_d_m_s += w * gps.vel_d_m_s;

		// A receiver with weight 0 must not improve the reported figures, since nothing of its
		// solution is in the blend.
		if (w > 0.f) {
			blended.eph = smallest_positive(blended.eph, gps.eph);
			blended.epv = smallest_positive(blended.epv, gps.epv);
			blended.s_variance_m_s = smallest_positive(blended.s_variance_m_s, gps.s_variance_m_s);
			blended.hdop = smallest_positive(blended.hdop, gps.hdop);
			blended.vdop = smallest_positive(blended.vdop, gps.vdop);

			if (gps.fix_type > blended.fix_type) {
				blended.fix_type = gps.fix_type;
			}

			if (gps.satellites_used > blended.satellites_used) {
				blended.satellites_used = gps.satellites_used;
			}

			blended.vel_ned_valid = blended.vel_ned_valid || gps.vel_ned_valid;
		}
	}

	// Position: the base moved by the weighted vectors to the other receivers.
	Vector2f shift{};
	float height_shift_mm = 0.f;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		// The base lies at distance zero from itself and adds nothing. A second receiver 5 m north
		// with weight 0.2 moves the position 1 m north.
		if (i != base && blend_weights[i] > 0.f) {
			shift += vector_between(base_state, _gps_state[i]) * blend_weights[i];
			// Subtracted in 64 bits so that the difference cannot overflow, and only then made a
			// float, which would round large absolute heights in mm.
			height_shift_mm += blend_weights[i]
					   * static_cast<float>(static_cast<int64_t>(_gps_state[i].alt) - base_state.alt);
		}
	}

	double lat = 0.0;
	double lon = 0.0;
	add_vector_to_global_position(lat_deg(base_state), lon_deg(base_state), shift(0), shift(1), lat, lon);
	blended.lat = to_e7(lat);
	blended.lon = to_e7(lon);
	blended.alt = base_state.alt + static_cast<int32_t>(lroundf(height_shift_mm));

	// Heading: the more heavily weighted receiver that has one.
	const sensor_gps_s &gps0 = _gps_state[0];
	const sensor_gps_s &gps1 = _gps_state[1];
	const bool heading0 = isfinite(gps0.heading) && blend_weights[0] > 0.f;
	// A receiver 0 without a heading counts as weight 0 here, so receiver 1 supplies it with any
	// positive weight, even 0.17 against 0.83. With no usable heading the base's value stays.
	const float weight0 = heading0 ? blend_weights[0] : 0.f;
	const sensor_gps_s *heading_source = &base_state;

	if (isfinite(gps1.heading) && blend_weights[1] > weight0) {
		heading_source = &gps1;

	} else if (heading0) {
		heading_source = &gps0;
	}

	blended.heading = heading_source->heading;
	blended.heading_offset = heading_source->heading_offset;
	blended.heading_accuracy = heading_source->heading_accuracy;
}

void GpsBlending::update_gps_offsets(const sensor_gps_s &gps_blended_state)
{
	// At least 1 s, which also avoids dividing by the default time constant of 0.
	const float tau = fmaxf(_blending_time_constant, 1.f);

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		const sensor_gps_s &gps = _gps_state[i];
		float alpha = 0.f;

		if (gps.timestamp > _time_prev_us[i]) {
			// Solutions 0.1 s apart with a time constant of 10 s give 0.01. At the first blend the
			// previous time is 0, so the interval is the whole time stamp and usually clips to 1,
			// taking the offsets over at once. Without a new solution alpha stays 0 and the offset
			// holds.
			alpha = math::constrain(seconds_between(_time_prev_us[i], gps.timestamp) / tau, 0.f, 1.f);
			_time_prev_us[i] = gps.timestamp;
		}

		// Take receivers at 0 and 10 m north, blended at 2 m: the offsets settle at +2 and -8. If
		// the weights swap, the raw blend jumps to 8 m, but with alpha 0.01 the offsets become
		// +2.06 and -7.94, and both corrected receivers lie at 2.06 m.
		_NE_pos_offset_m[i] = vector_between(gps, gps_blended_state) * alpha + _NE_pos_offset_m[i] * (1.f - alpha);
		_hgt_offset_mm[i] = alpha * static_cast<float>(static_cast<int64_t>(gps_blended_state.alt) - gps.alt)
				    + (1.f - alpha) * _hgt_offset_mm[i];
	}

	// No offset larger than the distance between the receivers.
	const Vector2f between = vector_between(_gps_state[0], _gps_state[1]);
	// The raw blend lies between the receivers, so a settled offset fits these limits on each
	// axis. When the receivers come to the same point, old offsets are cut to zero at once instead
	// of fading out.
	const float north_limit = fabsf(between(0));
	const float east_limit = fabsf(between(1));
	const float height_limit = fabsf(static_cast<float>(static_cast<int64_t>(_gps_state[1].alt) - _gps_state[0].alt));

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		_NE_pos_offset_m[i](0) = math::constrain(_NE_pos_offset_m[i](0), -north_limit, north_limit);
		_NE_pos_offset_m[i](1) = math::constrain(_NE_pos_offset_m[i](1), -east_limit, east_limit);
		_hgt_offset_mm[i] = math::constrain(_hgt_offset_mm[i], -height_limit, height_limit);
	}
}

void GpsBlending::calc_gps_blend_output(sensor_gps_s &gps_blended_state,
					const float blend_weights[GPS_MAX_RECEIVERS_BLEND]) const
{
	const double blended_lat = lat_deg(gps_blended_state);
	const double blended_lon = lon_deg(gps_blended_state);
	Vector2f shift{};
	float height_shift_mm = 0.f;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		if (blend_weights[i] > 0.f) {
			const sensor_gps_s &gps = _gps_state[i];
			double corrected_lat = 0.0;
			double corrected_lon = 0.0;
			add_vector_to_global_position(lat_deg(gps), lon_deg(gps), _NE_pos_offset_m[i](0), _NE_pos_offset_m[i](1),
						      corrected_lat, corrected_lon);

			// Measured from the raw blend, so the weighted sum is the correction that carries it
			// to the mean of the corrected receivers.
			shift += vector_between(blended_lat, blended_lon, corrected_lat, corrected_lon) * blend_weights[i];
			const float corrected_height_diff_mm =
				static_cast<float>(static_cast<int64_t>(gps.alt) - gps_blended_state.alt) + _hgt_offset_mm[i];
			// Heights follow the same scheme: with a raw blend at 108000 mm, a receiver at 100000
			// mm and an offset of +2060 mm, the difference is -5940 mm, which pulls the output
			// toward 102060 mm.
			height_shift_mm += blend_weights[i] * corrected_height_diff_mm;
		}
	}

	double lat = 0.0;
	double lon = 0.0;
	add_vector_to_global_position(blended_lat, blended_lon, shift(0), shift(1), lat, lon);
	gps_blended_state.lat = to_e7(lat);
	gps_blended_state.lon = to_e7(lon);
	// Added only after the loop, because each height difference above is taken from the unshifted
	// blend.
	gps_blended_state.alt += static_cast<int32_t>(lroundf(height_shift_mm));
}
