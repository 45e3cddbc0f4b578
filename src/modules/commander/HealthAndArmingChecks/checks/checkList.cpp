/*
 * Registers the checks in a fixed run order, stopping at the first one refused.
 */
#include "checkList.hpp"

bool CheckList::addTo(HealthAndArmingChecks &checks)
{
	return checks.addCheck(_accelerometer) && checks.addCheck(_baro) && checks.addCheck(_estimator)
	       && checks.addCheck(_gyro) && checks.addCheck(_imu_consistency) && checks.addCheck(_magnetometer);
}
