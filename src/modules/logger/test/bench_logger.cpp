// Whether the log writer keeps up: the board with its sensor drivers at
// their full rates, the sensor processing and the attitude estimator, and
// the logger with the default profile and the start-up script's 8 KiB
// buffer, logging from boot onto the simulated card for 20 s of simulated
// time. Reports the bytes written per second, the buffer's high-water mark
// and the dropouts; fails on any dropout. LOGGER_BENCH_CONSOLE=1 prints the
// board's console after the start.

#include <emulation/clock.h>
#include <tav_test/bare_board.h>
#include <tav_test/board_instance.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/logger_status.h>
#include <uORB/topics/sensor_combined.h>
#include <uORB/topics/vehicle_angular_velocity.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

const char kScript[] =
	"set +e\n"
	"mount -t vfat /dev/mmcsd0 /fs/microsd\n"
	"board_adc start\n"
	"bmi270 -s start\n"
	"icm42688p -R 0 -s start\n"
	"lps22hb -s start\n"
	"bmp280 -s start\n"
	"lis3mdl -s start\n"
	"bmm150 -I -b 1 start\n"
	"sensors start\n"
	"attitude_estimator_q start\n"
	"logger start -b 8 -t -f\n";

constexpr uint64_t kSeconds = 20;
constexpr uint64_t kStepUs = 1000;

void BM_LoggerDefaultProfileFullRateImu(benchmark::State &state)
{
	tav_test::BoardInstance board("logger_bench");

	if (!board.write_script(kScript) || !board.write_conf("sd = present 4G\nrtc = fixed:1700000000\n")
	    || board.boot(true) != 0) {
		state.SkipWithError("the board did not boot");
		return;
	}

	emu::clock_advance(2000000); // the drivers settle, the logger opens its file

	if (getenv("LOGGER_BENCH_CONSOLE") != nullptr) {
		fputs(emu::console_read().c_str(), stderr);
	}
	uORB::Subscription status_sub{ORB_ID(logger_status)};
	uORB::Subscription imu_sub{ORB_ID(sensor_combined)};
	uORB::Subscription gyro_sub{ORB_ID(vehicle_angular_velocity)};
	logger_status_s first{}, last{};
	uint32_t high_water = 0;
	uint32_t buffer_size = 0;
	uint64_t imu_samples = 0;
	uint64_t gyro_samples = 0;
	bool have_first = false;
	double wall_s = 0;

	for (auto _ : state) {
		const auto t0 = std::chrono::steady_clock::now();

		for (uint64_t t = 0; t < kSeconds * 1000000; t += kStepUs) {
			emu::clock_advance(kStepUs);
			logger_status_s s;

			while (status_sub.update(&s)) {
				if (s.type != logger_status_s::LOGGER_TYPE_FULL) {
					continue;
				}

				if (!have_first) {
					first = s;
					have_first = true;
				}

				last = s;
				high_water = s.buffer_used_bytes > high_water ? s.buffer_used_bytes : high_water;
				buffer_size = s.buffer_size_bytes;
			}

			sensor_combined_s sc;

			while (imu_sub.update(&sc)) {
				imu_samples++;
			}

			vehicle_angular_velocity_s av;

			while (gyro_sub.update(&av)) {
				gyro_samples++;
			}
		}

		wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		state.SetIterationTime(wall_s);
	}

	const std::string status = tav_test::console_run("logger status", 10000);
	const size_t at = status.find("max used buffer: ");

	if (at != std::string::npos) {
		const unsigned long peak = strtoul(status.c_str() + at + 17, nullptr, 10);
		high_water = peak > high_water ? (uint32_t)peak : high_water;
	}

	const double seconds = (double)(last.timestamp - first.timestamp) * 1e-6;
	const double bytes = (double)(last.total_written_kb - first.total_written_kb) * 1024.0;
	state.counters["bytes_per_s"] = seconds > 0 ? bytes / seconds : 0;
	state.counters["buffer_high_water_B"] = high_water;
	state.counters["buffer_size_B"] = buffer_size;
	state.counters["dropouts"] = last.dropouts;
	state.counters["sensor_combined_per_s"] = (double)imu_samples / (double)kSeconds;
	state.counters["angular_velocity_per_s"] = (double)gyro_samples / (double)kSeconds;
	state.counters["realtime_factor"] = wall_s > 0 ? (double)kSeconds / wall_s : 0;

	if (!have_first || seconds <= 0) {
		state.SkipWithError("the logger published no status");

	} else if (last.dropouts > 0) {
		state.SkipWithError("the writer dropped messages");
	}

	tav_test::console_run("logger stop", 300000);
}

} // namespace

BENCHMARK(BM_LoggerDefaultProfileFullRateImu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
