#pragma once

// Attitude helpers of the stick (stabilized) mode.

#include <matrix/math.hpp>

namespace AttitudeControlMath
{

// Rewrites a tilt-only setpoint so that, combined with the yaw setpoint, the
// vehicle tilts toward the stick direction as seen from its current heading
// (which a VTOL may hold far from the yaw setpoint).
inline void correctTiltSetpointForYawError(matrix::Quatf &q_sp_tilt, const matrix::Quatf &q_att,
		const matrix::Quatf &q_sp_yaw)
{
	const matrix::Vector3f z_unit(0.f, 0.f, 1.f);

	// The heading part of the attitude: what remains after taking the tilt off.
	const matrix::Quatf q_tilt(z_unit, q_att.dcm_z());
	const matrix::Quatf q_yaw = q_tilt.inversed() * q_att;

	const matrix::Quatf q_compensated = q_sp_yaw.inversed() * q_yaw * q_sp_tilt;
	q_sp_tilt = matrix::Quatf(z_unit, q_compensated.dcm_z(), 0.00001f);
}

} // namespace AttitudeControlMath
