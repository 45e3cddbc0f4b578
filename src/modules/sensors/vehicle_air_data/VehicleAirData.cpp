/*
 * Every cycle drains the queued samples of each advertised barometer, corrects them, hands them to
 * the voter and adds them to sums kept per instance. When an instance's interval has passed, its
 * sums become a mean that is published if the voter chose that instance, and are then cleared
 * either way. Run and Publish share these sums, so Publish has to read them before Run resets
 * them. Sensor status follows in each cycle once an instance is selected.
 */
#include "VehicleAirData.hpp"

#include <mathlib/math/Limits.hpp>
#include <tav_platform_common/log.h>

#include <cmath>

namespace sensors
{

namespace
{
// Standard atmosphere: sea-level temperature (K), lapse rate (K/m) and the
// exponent R * L / (g * M); specific gas constant of dry air (J/(kg K)).
constexpr float T0_K = 288.15f;
constexpr float LAPSE_RATE_K_M = 0.0065f;
constexpr float PRESSURE_EXPONENT = 0.19029434f;
constexpr float GAS_CONSTANT_DRY_AIR = 287.1f;
constexpr float ZERO_CELSIUS_K = 273.15f;
}

VehicleAirData::VehicleAirData() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_air_data", tav::wq_configurations::nav_and_controllers)
{
	_voter.set_timeout(VOTER_TIMEOUT_US);
	_vehicle_air_data_pub.advertise();
}

VehicleAirData::~VehicleAirData()
{
	// Stopping comes first so that no cycle can still use the counter freed next.
	Stop();
	perf_free(_cycle_perf);
}

bool VehicleAirData::Start()
{
	// Start registers no sensor callback, so this first cycle gets the item going; Run then
	// reschedules itself.
	ScheduleNow();
	return true;
}

void VehicleAirData::Stop()
{
	ScheduleClear();
	Deinit();

	for (auto &sub : _sensor_sub) {
		sub.unregisterCallback();
	}
}

float VehicleAirData::PressureToAltitude(float pressure_pa, float qnh_hpa)
{
	// Dividing by 100 turns Pa into hPa to match qnh_hpa. With 89874.6 Pa and 1013.25 hPa the
	// ratio is 0.887, its power 0.9774, and 44331 * 0.0226 gives about 1000 m; a pressure equal to
	// the QNH gives 0.
	return T0_K / LAPSE_RATE_K_M * (1.f - powf(pressure_pa / 100.f / qnh_hpa, PRESSURE_EXPONENT));
}

bool VehicleAirData::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return false;
	}

	parameter_update_s parameter_update;
	_parameter_update_sub.copy(&parameter_update);

	updateParams();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		// The priority is read on both sides of the reload because _priority, the value given to
		// the voter, is adjusted from the old and new settings together.
		const int32_t priority_old = _calibration[i].priority();
		_calibration[i].ParametersUpdate();
		const int32_t priority_new = _calibration[i].priority();

		_priority[i] = vote::FollowPriorityChange(_priority[i], priority_old, priority_new);
	}

	return true;
}

void VehicleAirData::AirTemperatureUpdate()
{
	differential_pressure_s differential_pressure;

	// A missing, non-finite or exactly zero reading keeps the previous temperature, which starts
	// at 20 degrees. Others are limited, so 50 becomes 35.
	if (_differential_pressure_sub.update(&differential_pressure)
	    && std::isfinite(differential_pressure.temperature) && differential_pressure.temperature != 0.f) {
		_air_temperature_celsius = math::constrain(differential_pressure.temperature, -20.f, 35.f);
	}
}

void VehicleAirData::Run()
{
	perf_begin(_cycle_perf);

	const hrt_abstime time_now_us = hrt_absolute_time();

	// When set, this flag holds back both the selection change and the failover check for the rest
	// of the cycle.
	bool parameter_update = ParametersUpdate();
	AirTemperatureUpdate();

	vote::CheckAdvertised(_sensor_sub, _advertised, _last_advertised_check, time_now_us);

	bool updated[MAX_SENSOR_COUNT] {};

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (!_advertised[i]) {
			continue;
		}

		sensor_baro_s report;

		while (_sensor_sub[i].update(&report)) {
			vote::BindDevice(_calibration[i], _priority[i], report.device_id);

			// Samples of a disabled barometer are still taken off the queue, but reach neither the
			// voter nor the sums.
			if (!_calibration[i].enabled()) {
				continue;
			}

			if (!_first_data_seen[i]) {
				// The validator must exist before the put below uses index i. The forced reload
				// counts as a parameter update too.
				vote::AddSensor(_voter, _sensor_sub, i, _selected_sensor_sub_index, "BARO");
				ParametersUpdate(true);
				parameter_update = true;
				_first_data_seen[i] = true;
			}

			_calibration[i].SensorCorrectionsUpdate();
			const float pressure_corrected = _calibration[i].Correct(report.pressure);
			const float data[3] {pressure_corrected, report.temperature,
					     PressureToAltitude(pressure_corrected, _param_sens_baro_qnh.get())};

			_voter.put(i, report.timestamp, data, report.error_count, _priority[i]);

			_timestamp_sample_sum[i] += report.timestamp_sample;
			_data_sum[i] += pressure_corrected;
			_temperature_sum[i] += report.temperature;
			_data_sum_count[i]++;

			_last_data[i] = pressure_corrected;
			updated[i] = true;
		}
	}

	int best_index = -1;
	_voter.get_best(time_now_us, &best_index);

	if (!parameter_update) {
		vote::FollowBest(best_index, _selected_sensor_sub_index, _sensor_sub, "BARO");
	}

	const float rate = _param_sens_baro_rate.get();

	// A rate of 0 or less skips publication only; voting and status continue.
	if (rate > 0.f) {
		const hrt_abstime interval_us = static_cast<hrt_abstime>(1e6f / rate);

		for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
			hrt_abstime timestamp_sample = 0;

			// The interval is measured between mean sample times. At 20 Hz (50000 us) with samples
			// every 40 ms, a publication at 0 is followed by one at 60 ms, the mean of 40 and 80,
			// then one at 120 ms from a single sample.
			if (!updated[i] || !vote::PublicationDue(_timestamp_sample_sum[i], _data_sum_count[i],
					_last_publication_timestamp[i], interval_us, timestamp_sample)) {
				continue;
			}

			if (time_now_us <= timestamp_sample + MAX_SAMPLE_AGE_US && i == _selected_sensor_sub_index
			    && _voter.get_sensor_state(i) == DataValidator::ERROR_FLAG_NO_ERROR) {
				Publish(i, timestamp_sample);
			}

			// Instances that were not published are reset as well, so a barometer selected later
			// starts from a recent mean and not from a long backlog.
			_last_publication_timestamp[i] = timestamp_sample;
			_timestamp_sample_sum[i] = 0;
			_data_sum[i] = 0.f;
			_temperature_sum[i] = 0.f;
			_data_sum_count[i] = 0;
		}
	}

	if (!parameter_update) {
		_failover.Check(_voter, _priority, MAX_SENSOR_COUNT, &_mavlink_log_pub);
	}

	PublishStatus();

	ScheduleDelayed(BACKUP_INTERVAL_US);

	perf_end(_cycle_perf);
}

void VehicleAirData::Publish(int instance, hrt_abstime timestamp_sample)
{
	// The count is at least 1 here, since Run calls this only for an instance that added a sample
	// in the same cycle.
	const float count = static_cast<float>(_data_sum_count[instance]);
	const float pressure_pa = _data_sum[instance] / count;
	const float temperature = _temperature_sum[instance] / count;

	vehicle_air_data_s out{};
	out.timestamp_sample = timestamp_sample;
	out.baro_device_id = _calibration[instance].device_id();
	out.baro_alt_meter = PressureToAltitude(pressure_pa, _param_sens_baro_qnh.get());
	out.baro_temp_celcius = temperature;
	out.baro_pressure_pa = pressure_pa;
	// Ideal gas law with the air temperature from differential_pressure, not the barometer's own:
	// 89874.6 Pa at 15 degrees gives about 1.086 kg/m^3.
	out.rho = pressure_pa / GAS_CONSTANT_DRY_AIR / (_air_temperature_celsius + ZERO_CELSIUS_K);
	out.calibration_count = _calibration[instance].calibration_count();
	out.timestamp = hrt_absolute_time();
	_vehicle_air_data_pub.publish(out);
}

void VehicleAirData::PublishStatus()
{
	if (_selected_sensor_sub_index < 0) {
		return;
	}

	sensors_status_s status{};
	status.device_id_primary = _calibration[_selected_sensor_sub_index].device_id();

	float mean = 0.f;
	int count = 0;

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		// Barometers with priority 0 stay out of the mean, yet their own difference from it is
		// still reported below.
		if (_calibration[i].device_id() != 0 && _calibration[i].priority() > 0) {
			mean += _last_data[i];
			count++;
		}
	}

	if (count > 0) {
		mean /= static_cast<float>(count);
	}

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_calibration[i].device_id() != 0) {
			// Low-pass with 5 % weight per cycle: a steady 100 Pa difference shows as 5 after one
			// cycle and 9.75 after two.
			_sensor_diff[i] = 0.95f * _sensor_diff[i] + 0.05f * (_last_data[i] - mean);

			vote::ReportSensor(status, i, _calibration[i], _voter, _sensor_diff[i]);

		} else {
			status.inconsistency[i] = NAN;
		}
	}

	status.timestamp = hrt_absolute_time();
	_sensors_status_baro_pub.publish(status);
}

void VehicleAirData::PrintStatus()
{
	if (_selected_sensor_sub_index >= 0) {
		TAV_INFO_RAW("[vehicle_air_data] selected %s: %lu (%d)\n", "BARO",
			     static_cast<unsigned long>(_calibration[_selected_sensor_sub_index].device_id()),
			     _selected_sensor_sub_index);
	}

	perf_print_counter(_cycle_perf);
	_voter.print();

	for (int i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_advertised[i]) {
			_calibration[i].PrintStatus();
		}
	}
}

} // namespace sensors
