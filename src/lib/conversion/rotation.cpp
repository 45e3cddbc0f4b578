/**
 * @file rotation.cpp
 *
 * Orientation table and the rotation forms.
 */

#include "rotation.h"

#include <cmath>

#include <mathlib/math/Limits.hpp>

// Row n belongs to the Rotation with value n, so moving a row changes what a stored parameter
// means. The fields are unsigned, so negative turns are written as their positive equivalent: 315
// for -45.
const rot_lookup_t rot_lookup[ROTATION_MAX] = {
	{  0,   0,   0 },
	{  0,   0,  45 },
	{  0,   0,  90 },
	{  0,   0, 135 },
	{  0,   0, 180 },
	{  0,   0, 225 },
	{  0,   0, 270 },
	{  0,   0, 315 },
	{180,   0,   0 },
	{180,   0,  45 },
	{180,   0,  90 },
	{180,   0, 135 },
	{  0, 180,   0 },
	{180,   0, 225 },
	{180,   0, 270 },
	{180,   0, 315 },
	{ 90,   0,   0 },
	{ 90,   0,  45 },
	{ 90,   0,  90 },
	{ 90,   0, 135 },
	{270,   0,   0 },
	{270,   0,  45 },
	{270,   0,  90 },
	{270,   0, 135 },
	{  0,  90,   0 },
	{  0, 270,   0 },
	{  0, 180,  90 },
	{  0, 180, 270 },
	{ 90,  90,   0 },
	{180,  90,   0 },
	{270,  90,   0 },
	{ 90, 180,   0 },
	{270, 180,   0 },
	{ 90, 270,   0 },
	{180, 270,   0 },
	{270, 270,   0 },
	{ 90, 180,  90 },
	{ 90,   0, 270 },
	{ 90,  68, 293 },
	{  0, 315,   0 },
	{ 90, 315,   0 },
};

// The array is sized by ROTATION_MAX, so this fails when the number of orientations changes. It
// does not notice a missing row: that would be filled with zeros and act as no rotation.
static_assert(sizeof(rot_lookup) == 41 * 3 * sizeof(uint16_t), "three 16-bit angles per orientation");

namespace
{

bool is_valid(Rotation rot)
{
	// Negative values (parameters default to -1) wrap to large ones here.
	return static_cast<uint32_t>(rot) < static_cast<uint32_t>(ROTATION_MAX);
}

// Indexes the table unchecked, so callers must have passed is_valid() first.
matrix::Eulerf euler_of(Rotation rot)
{
	const rot_lookup_t &r = rot_lookup[rot];
	return matrix::Eulerf(math::radians(static_cast<float>(r.roll)),
			      math::radians(static_cast<float>(r.pitch)),
			      math::radians(static_cast<float>(r.yaw)));
}

/**
 * The quarter-turn orientations as exchanges and negations of the components,
 * with neg() the negation of the sample type. Returns false (vector untouched)
 * for the orientations that need the matrix.
 */
template<typename T, typename Negate>
bool rotate_by_permutation(Rotation rot, T &x, T &y, T &z, Negate neg)
{
	// Copies are needed because the outputs overwrite the inputs one by one: YAW_90 replaces x
	// before y takes the old x.
	const T ox = x;
	const T oy = y;
	const T oz = z;

	// Roll is applied first, then pitch, then yaw, each about the fixed axes. ROLL_90_YAW_90 takes
	// (x, y, z) to (x, -z, y) and then to (z, x, y). A new case has to follow the same order to
	// agree with the matrix.
	switch (rot) {
	case ROTATION_NONE:                     x = ox;      y = oy;      z = oz;      return true;
	case ROTATION_YAW_90:                   x = neg(oy); y = ox;      z = oz;      return true;
	case ROTATION_YAW_180:                  x = neg(ox); y = neg(oy); z = oz;      return true;
	case ROTATION_YAW_270:                  x = oy;      y = neg(ox); z = oz;      return true;
	case ROTATION_ROLL_180:                 x = ox;      y = neg(oy); z = neg(oz); return true;
	case ROTATION_ROLL_180_YAW_90:          x = oy;      y = ox;      z = neg(oz); return true;
	case ROTATION_PITCH_180:                x = neg(ox); y = oy;      z = neg(oz); return true;
	case ROTATION_ROLL_180_YAW_270:         x = neg(oy); y = neg(ox); z = neg(oz); return true;
	case ROTATION_ROLL_90:                  x = ox;      y = neg(oz); z = oy;      return true;
	case ROTATION_ROLL_90_YAW_90:           x = oz;      y = ox;      z = oy;      return true;
	case ROTATION_ROLL_270:                 x = ox;      y = oz;      z = neg(oy); return true;
	case ROTATION_ROLL_270_YAW_90:          x = neg(oz); y = ox;      z = neg(oy); return true;
	case ROTATION_PITCH_90:                 x = oz;      y = oy;      z = neg(ox); return true;
	case ROTATION_PITCH_270:                x = neg(oz); y = oy;      z = ox;      return true;
	case ROTATION_PITCH_180_YAW_90:         x = neg(oy); y = neg(ox); z = neg(oz); return true;
	case ROTATION_PITCH_180_YAW_270:        x = oy;      y = ox;      z = neg(oz); return true;
	case ROTATION_ROLL_90_PITCH_90:         x = oy;      y = neg(oz); z = neg(ox); return true;
	case ROTATION_ROLL_180_PITCH_90:        x = neg(oz); y = neg(oy); z = neg(ox); return true;
	case ROTATION_ROLL_270_PITCH_90:        x = neg(oy); y = oz;      z = neg(ox); return true;
	case ROTATION_ROLL_90_PITCH_180:        x = neg(ox); y = neg(oz); z = neg(oy); return true;
	case ROTATION_ROLL_270_PITCH_180:       x = neg(ox); y = oz;      z = oy;      return true;
	case ROTATION_ROLL_90_PITCH_270:        x = neg(oy); y = neg(oz); z = ox;      return true;
	case ROTATION_ROLL_180_PITCH_270:       x = oz;      y = neg(oy); z = ox;      return true;
	case ROTATION_ROLL_270_PITCH_270:       x = oy;      y = oz;      z = ox;      return true;
	case ROTATION_ROLL_90_PITCH_180_YAW_90: x = oz;      y = neg(ox); z = neg(oy); return true;
	case ROTATION_ROLL_90_YAW_270:          x = neg(oz); y = neg(ox); z = oy;      return true;
	// Reached by the 15 valid orientations that have an angle other than a multiple of 90 degrees.
	default:
		return false;
	}
}

int16_t round_to_int16(float v)
{
	// Halves away from zero, then saturated (also keeps NaN out of the cast).
	const float r = std::round(v);

	// Negated on purpose: comparisons with NaN are false, so NaN enters this branch as well and
	// gives -32768.
	if (!(r > -32768.f)) {
		return INT16_MIN;
	}

	// Two axes at 32767 turned by 45 degrees add up to about 46340, which ends here as 32767.
	if (r >= 32767.f) {
		return INT16_MAX;
	}

	return static_cast<int16_t>(r);
}

} // namespace

matrix::Dcmf get_rot_matrix(enum Rotation rot)
{
	if (!is_valid(rot)) {
		return matrix::Dcmf();
	}

	return matrix::Dcmf(euler_of(rot));
}

matrix::Quatf get_rot_quaternion(enum Rotation rot)
{
	if (!is_valid(rot)) {
		return matrix::Quatf();
	}

	return matrix::Quatf(euler_of(rot));
}

void rotate_3i(enum Rotation rot, int16_t &x, int16_t &y, int16_t &z)
{
	if (!is_valid(rot)) {
		return;
	}

	// Plain -v is computed as int, and for -32768 the result 32768 does not fit back into int16_t;
	// math::negate() stays in range.
	if (rotate_by_permutation(rot, x, y, z, [](int16_t v) { return math::negate(v); })) {
		return;
	}

	// The whole product is formed before the first write, since x, y and z are also its inputs.
	// YAW_45 takes (1000, 0, 0) to about (707.1, 707.1, 0), stored as (707, 707, 0).
	const matrix::Vector3f r = get_rot_matrix(rot) * matrix::Vector3f(x, y, z);
	x = round_to_int16(r(0));
	y = round_to_int16(r(1));
	z = round_to_int16(r(2));
}

void rotate_3f(enum Rotation rot, float &x, float &y, float &z)
{
	if (!is_valid(rot)) {
		return;
	}

	// A float has a separate sign bit, so plain negation is exact and needs no saturation.
	if (rotate_by_permutation(rot, x, y, z, [](float v) { return -v; })) {
		return;
	}

	const matrix::Vector3f r = get_rot_matrix(rot) * matrix::Vector3f(x, y, z);
	x = r(0);
	y = r(1);
	z = r(2);
}
