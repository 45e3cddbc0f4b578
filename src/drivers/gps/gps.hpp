#pragma once

// gps: drives one or two GNSS receivers on serial ports. Each receiver has
// its own task and GPS object: it opens the port, lets the protocol driver
// find and configure the receiver, then publishes sensor_gps and
// satellite_info from the receive loop, writes correction data from
// gps_inject_data to the receiver and optionally mirrors the port traffic on
// gps_dump.

#include "devices/gps_helper.h"
#include "devices/ubx.h"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/Device.hpp>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/module.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/gps_dump.h>
#include <uORB/topics/gps_inject_data.h>
#include <uORB/topics/satellite_info.h>
#include <uORB/topics/sensor_gnss_relative.h>
#include <uORB/topics/sensor_gps.h>

#include <stdint.h>

enum class gps_driver_mode_t : uint8_t {
	None = 0,   // chosen automatically
	UBX,
};

enum class gps_dump_comm_mode_t : int32_t {
	Disabled = 0,
	Full,       // every byte read and written
	RTCM,       // RTCM produced by the receiver
};

class GPS : public ModuleBase<GPS>, public device::Device
{
public:
	enum class Instance : uint8_t {
		Main = 0,
		Secondary,
	};

	GPS(const char *path, gps_driver_mode_t mode, GPSHelper::Interface interface, Instance instance,
	    unsigned configured_baudrate);
	~GPS() override;

	static int task_spawn(int argc, char *argv[]);
	static GPS *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;
	void run() override;

	// Asks for a reset of the receiver, carried out by the receive loop.
	void schedule_reset(GPSRestartType restart_type);

	static int callback(GPSCallbackType type, void *data1, int data2, void *user);
	static int run_secondary_task(int argc, char *argv[]);

	static constexpr int TASK_PRIORITY = 205;
	static constexpr int TASK_STACK = 2040;

private:
	int pollOrRead(uint8_t *buf, size_t buf_length, int timeout_ms);
	int setBaudrate(unsigned baud);
	void handleInjectDataTopic();
	bool injectData(const uint8_t *data, size_t len);
	void publish();
	void publishSatelliteInfo();
	void publishRelativePosition(sensor_gnss_relative_s &gnss_relative);
	void publishRTCMCorrections(const uint8_t *data, size_t len);
	void initializeCommunicationDump();
	void dumpGpsData(const uint8_t *data, size_t len, gps_dump_comm_mode_t mode, bool msg_to_gps_device);
	void reset_if_scheduled();
	void setClock(const timespec &t);

	int _serial_fd{-1};
	unsigned _baudrate{0};
	unsigned _configured_baudrate{0};
	char _port[20] {};

	bool _healthy{false};
	bool _mode_auto;
	gps_driver_mode_t _mode;
	GPSHelper::Interface _interface;

	GPSHelper *_helper{nullptr};
	satellite_info_s *_sat_info{nullptr};

	sensor_gps_s _report_gps_pos{};
	satellite_info_s *_p_report_sat_info{nullptr};

	uint8_t _spoofing_state{0};
	uint8_t _jamming_state{0};

	uORB::PublicationMulti<sensor_gps_s, 1> _report_gps_pos_pub{ORB_ID(sensor_gps)};
	uORB::PublicationMulti<sensor_gnss_relative_s, 1> _sensor_gnss_relative_pub{ORB_ID(sensor_gnss_relative)};
	uORB::PublicationMulti<satellite_info_s, 1> _report_sat_info_pub{ORB_ID(satellite_info)};
	uORB::Publication<gps_inject_data_s> _gps_inject_data_pub{ORB_ID(gps_inject_data)};
	uORB::Publication<gps_dump_s> _dump_communication_pub{ORB_ID(gps_dump)};

	float _rate{0.f};
	float _rate_rtcm_injection{0.f};
	unsigned _last_rate_rtcm_injection_count{0};
	unsigned _num_bytes_read{0};
	unsigned _rate_reading{0};
	hrt_abstime _last_rtcm_injection_time{0};
	uint8_t _selected_rtcm_instance{0};

	const Instance _instance;

	uORB::Subscription _orb_inject_data_sub[gps_inject_data_s::MAX_INSTANCES] {
		uORB::Subscription{ORB_ID(gps_inject_data), 0}, uORB::Subscription{ORB_ID(gps_inject_data), 1}
	};

	gps_dump_s *_dump_to_device{nullptr};
	gps_dump_s *_dump_from_device{nullptr};
	gps_dump_comm_mode_t _dump_communication_mode{gps_dump_comm_mode_t::Disabled};

	static tav::atomic_bool _is_gps_main_advertised;
	static tav::atomic<GPS *> _secondary_instance;

	tav::atomic<int> _scheduled_reset{(int)GPSRestartType::None};
};
