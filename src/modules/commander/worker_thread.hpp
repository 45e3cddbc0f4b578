#pragma once
// Runs one long request (parameter storage now, calibrations where they
// exist) on a low-priority thread, so the commander's loop never waits for
// it. The state word is the only thing the two threads share: the commander
// starts a request from Idle and takes the result once Finished; the worker
// moves Running to Finished.
#include <pthread.h>
#include <stdint.h>
#include <tav_platform_common/atomic.h>
#include <uORB/uORB.h>

class WorkerThread
{
public:
	enum class Request : uint8_t {
		GyroCalibration = 0, MagCalibration, RCTrimCalibration, AccelCalibration, LevelCalibration,
		AccelCalibrationQuick, AirspeedCalibration, ESCCalibration, MagCalibrationQuick, BaroCalibration,
		ParamLoadDefault, ParamSaveDefault, ParamResetAll, ParamResetSensorFactory, ParamResetAllConfig,
	};

	static constexpr int STACK_SIZE = 4804;
	static constexpr int PRIORITY = 50;
	static constexpr uint32_t REBOOT_DELAY_US = 400000;

	WorkerThread() = default;
	~WorkerThread();

	WorkerThread(const WorkerThread &) = delete;
	WorkerThread &operator=(const WorkerThread &) = delete;

	bool isBusy() const { return _state.load() != Idle; }
	bool hasFinished() const { return _state.load() == Finished; }

	// Starts the request unless one is under way.
	void startTask(Request request);

	// Once finished: joins the thread, returns to Idle and gives the result.
	int takeResult();

	// Inputs of the quick magnetometer calibration, set before its start.
	void setMagQuickData(float heading_rad, float lat, float lon);

	// Whether the worker can carry out a request on this build.
	static bool supports(Request request);

private:
	static constexpr int Idle = 0;
	static constexpr int Running = 1;
	static constexpr int Finished = 2;

	static void *threadEntry(void *arg);
	void threadMain();
	void join();

	tav::atomic<int> _state{Idle};
	pthread_t _thread_handle{};
	bool _joinable{false};
	int _ret_value{0};
	Request _request{Request::GyroCalibration};
	// Its own log handle: the commander's is advertised lazily on its task.
	orb_advert_t _mavlink_log_pub{nullptr};
	float _heading{0.f};
	float _latitude{0.f};
	float _longitude{0.f};
};
