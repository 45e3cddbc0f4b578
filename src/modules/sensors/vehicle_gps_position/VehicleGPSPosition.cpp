/*
 * Turns the receivers' GPS records into one published vehicle position. Start loads the parameters
 * and queues the first run; from then on a receiver's publication or the backup delay set by each
 * run wakes the item. A run hands fresh records to the blending object, which decides whether
 * there is an output to publish.
 */
#include "VehicleGPSPosition.hpp"

#include <drivers/drv_hrt.h>
#include <tav_platform_common/log.h>

namespace sensors
{

VehicleGPSPosition::VehicleGPSPosition() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_gps_position", tav::wq_configurations::nav_and_controllers)
{
	_vehicle_gps_position_pub.advertise();
}

VehicleGPSPosition::~VehicleGPSPosition()
{
	Stop();
	perf_free(_cycle_perf);
}

bool VehicleGPSPosition::Start()
{
	ParametersUpdate(true);
	ScheduleNow();
	return true;
}

void VehicleGPSPosition::Stop()
{
	ScheduleClear();
	Deinit();

	for (auto &sub : _sensor_gps_sub) {
		sub.unregisterCallback();
	}
}

void VehicleGPSPosition::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s parameter_update;
	// The content goes unused: copying marks the update as seen, without which updated() would
	// stay true and every run would reload the parameters.
	_parameter_update_sub.copy(&parameter_update);

	updateParams();

	const int32_t mask = _param_sens_gps_mask.get();

	// Without blending the second receiver wakes the item only once it has
	// published (see Run); it is read on every cycle regardless.
	_sensor_gps_sub[0].registerCallback();

	if (mask != 0) {
		_sensor_gps_sub[1].registerCallback();
	}

	_gps_blending.setBlendingUseSpeedAccuracy((mask & BLEND_MASK_USE_SPD_ACC) != 0);
	_gps_blending.setBlendingUseHPosAccuracy((mask & BLEND_MASK_USE_HPOS_ACC) != 0);
	_gps_blending.setBlendingUseVPosAccuracy((mask & BLEND_MASK_USE_VPOS_ACC) != 0);
	_gps_blending.setBlendingTimeConstant(_param_sens_gps_tau.get());
	_gps_blending.setPrimaryInstance(static_cast<int>(_param_sens_gps_prime.get()));
}

void VehicleGPSPosition::Run()
{
	perf_begin(_cycle_perf);

	ParametersUpdate();

	bool any_updated = false;

	// All receivers are read before blending, so a single blending update covers those that
	// published together.
	for (int i = 0; i < GPS_MAX_RECEIVERS; i++) {
		sensor_gps_s gps;

		if (_sensor_gps_sub[i].update(&gps)) {
			_gps_blending.setGpsData(gps, i);
			any_updated = true;

			if (!_sensor_gps_sub[i].registered()) {
				_sensor_gps_sub[i].registerCallback();
			}
		}
	}

	if (any_updated) {
		_gps_blending.update(hrt_absolute_time());

		if (_gps_blending.isNewOutputDataAvailable()) {
			_vehicle_gps_position_pub.publish(_gps_blending.getOutputGpsData());
		}
	}

	// Set even when nothing arrived, so a receiver without a callback is still polled and its
	// first record gets noticed.
	ScheduleDelayed(BACKUP_INTERVAL_US);

	perf_end(_cycle_perf);
}

void VehicleGPSPosition::PrintStatus()
{
	TAV_INFO_RAW("[vehicle_gps_position] selected GPS: %d\n", _gps_blending.getSelectedGps());
	perf_print_counter(_cycle_perf);
}

} // namespace sensors
