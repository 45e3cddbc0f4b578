#pragma once
// The checks the commander runs, each once, in the order of the check list.
#include "estimatorCheck.hpp"
#include "sensorChecks.hpp"

class CheckList
{
public:
	// Adds every check; false when the list has no room for all.
	bool addTo(HealthAndArmingChecks &checks);

private:
	AccelerometerChecks _accelerometer;
	BaroChecks _baro;
	EstimatorChecks _estimator;
	GyroChecks _gyro;
	ImuConsistencyChecks _imu_consistency;
	MagnetometerChecks _magnetometer;
};
