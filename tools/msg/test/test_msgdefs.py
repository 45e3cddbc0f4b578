"""Checks of the definition parser and layout: the error cases, the in-memory
layout rule, and the declaration order that the DDS payloads follow."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..'))
import msgdefs  # noqa: E402

MSG_DIR = os.environ.get('MSG_DIR', os.path.join(HERE, '..', '..', '..', 'msg'))
GENERATOR = os.path.join(HERE, '..', 'generate_uorb_topics.py')

# DDS payloads (little-endian CDR laid out in declaration order): size and
# (offset, field, type, count) of every field.
DDS_PAYLOADS = {
    'collision_constraints': (24, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'original_setpoint', 'float32', 2),
        (16, 'adapted_setpoint', 'float32', 2),
    ]),
    'failsafe_flags': (85, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'mode_req_angular_velocity', 'uint32', 1),
        (12, 'mode_req_attitude', 'uint32', 1),
        (16, 'mode_req_local_alt', 'uint32', 1),
        (20, 'mode_req_local_position', 'uint32', 1),
        (24, 'mode_req_local_position_relaxed', 'uint32', 1),
        (28, 'mode_req_global_position', 'uint32', 1),
        (32, 'mode_req_mission', 'uint32', 1),
        (36, 'mode_req_offboard_signal', 'uint32', 1),
        (40, 'mode_req_home_position', 'uint32', 1),
        (44, 'mode_req_wind_and_flight_time_compliance', 'uint32', 1),
        (48, 'mode_req_prevent_arming', 'uint32', 1),
        (52, 'mode_req_manual_control', 'uint32', 1),
        (56, 'mode_req_other', 'uint32', 1),
        (60, 'angular_velocity_invalid', 'bool', 1),
        (61, 'attitude_invalid', 'bool', 1),
        (62, 'local_altitude_invalid', 'bool', 1),
        (63, 'local_position_invalid', 'bool', 1),
        (64, 'local_position_invalid_relaxed', 'bool', 1),
        (65, 'local_velocity_invalid', 'bool', 1),
        (66, 'global_position_invalid', 'bool', 1),
        (67, 'auto_mission_missing', 'bool', 1),
        (68, 'offboard_control_signal_lost', 'bool', 1),
        (69, 'home_position_invalid', 'bool', 1),
        (70, 'manual_control_signal_lost', 'bool', 1),
        (71, 'gcs_connection_lost', 'bool', 1),
        (72, 'battery_warning', 'uint8', 1),
        (73, 'battery_low_remaining_time', 'bool', 1),
        (74, 'battery_unhealthy', 'bool', 1),
        (75, 'primary_geofence_breached', 'bool', 1),
        (76, 'mission_failure', 'bool', 1),
        (77, 'vtol_fixed_wing_system_failure', 'bool', 1),
        (78, 'wind_limit_exceeded', 'bool', 1),
        (79, 'flight_time_limit_exceeded', 'bool', 1),
        (80, 'local_position_accuracy_low', 'bool', 1),
        (81, 'fd_critical_failure', 'bool', 1),
        (82, 'fd_esc_arming_failure', 'bool', 1),
        (83, 'fd_imbalanced_prop', 'bool', 1),
        (84, 'fd_motor_failure', 'bool', 1),
    ]),
    'obstacle_distance': (168, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'frame', 'uint8', 1),
        (9, 'sensor_type', 'uint8', 1),
        (10, 'distances', 'uint16', 72),
        (156, 'increment', 'float32', 1),
        (160, 'min_distance', 'uint16', 1),
        (162, 'max_distance', 'uint16', 1),
        (164, 'angle_offset', 'float32', 1),
    ]),
    'offboard_control_mode': (14, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'position', 'bool', 1),
        (9, 'velocity', 'bool', 1),
        (10, 'acceleration', 'bool', 1),
        (11, 'attitude', 'bool', 1),
        (12, 'body_rate', 'bool', 1),
        (13, 'actuator', 'bool', 1),
    ]),
    'onboard_computer_status': (240, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'uptime', 'uint32', 1),
        (12, 'type', 'uint8', 1),
        (13, 'cpu_cores', 'uint8', 8),
        (21, 'cpu_combined', 'uint8', 10),
        (31, 'gpu_cores', 'uint8', 4),
        (35, 'gpu_combined', 'uint8', 10),
        (45, 'temperature_board', 'int8', 1),
        (46, 'temperature_core', 'int8', 8),
        (54, 'fan_speed', 'int16', 4),
        (64, 'ram_usage', 'uint32', 1),
        (68, 'ram_total', 'uint32', 1),
        (72, 'storage_type', 'uint32', 4),
        (88, 'storage_usage', 'uint32', 4),
        (104, 'storage_total', 'uint32', 4),
        (120, 'link_type', 'uint32', 6),
        (144, 'link_tx_rate', 'uint32', 6),
        (168, 'link_rx_rate', 'uint32', 6),
        (192, 'link_tx_max', 'uint32', 6),
        (216, 'link_rx_max', 'uint32', 6),
    ]),
    'sensor_combined': (48, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'gyro_rad', 'float32', 3),
        (20, 'gyro_integral_dt', 'uint32', 1),
        (24, 'accelerometer_timestamp_relative', 'int32', 1),
        (28, 'accelerometer_m_s2', 'float32', 3),
        (40, 'accelerometer_integral_dt', 'uint32', 1),
        (44, 'accelerometer_clipping', 'uint8', 1),
        (45, 'gyro_clipping', 'uint8', 1),
        (46, 'accel_calibration_count', 'uint8', 1),
        (47, 'gyro_calibration_count', 'uint8', 1),
    ]),
    'sensor_gps': (141, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'timestamp_sample', 'uint64', 1),
        (16, 'device_id', 'uint32', 1),
        (20, 'lat', 'int32', 1),
        (24, 'lon', 'int32', 1),
        (28, 'alt', 'int32', 1),
        (32, 'alt_ellipsoid', 'int32', 1),
        (36, 's_variance_m_s', 'float32', 1),
        (40, 'c_variance_rad', 'float32', 1),
        (44, 'fix_type', 'uint8', 1),
        (48, 'eph', 'float32', 1),
        (52, 'epv', 'float32', 1),
        (56, 'hdop', 'float32', 1),
        (60, 'vdop', 'float32', 1),
        (64, 'noise_per_ms', 'int32', 1),
        (68, 'automatic_gain_control', 'uint16', 1),
        (70, 'jamming_state', 'uint8', 1),
        (72, 'jamming_indicator', 'int32', 1),
        (76, 'spoofing_state', 'uint8', 1),
        (80, 'vel_m_s', 'float32', 1),
        (84, 'vel_n_m_s', 'float32', 1),
        (88, 'vel_e_m_s', 'float32', 1),
        (92, 'vel_d_m_s', 'float32', 1),
        (96, 'cog_rad', 'float32', 1),
        (100, 'vel_ned_valid', 'bool', 1),
        (104, 'timestamp_time_relative', 'int32', 1),
        (112, 'time_utc_usec', 'uint64', 1),
        (120, 'satellites_used', 'uint8', 1),
        (124, 'heading', 'float32', 1),
        (128, 'heading_offset', 'float32', 1),
        (132, 'heading_accuracy', 'float32', 1),
        (136, 'rtcm_injection_rate', 'float32', 1),
        (140, 'selected_rtcm_instance', 'uint8', 1),
    ]),
    'sensor_optical_flow': (77, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'timestamp_sample', 'uint64', 1),
        (16, 'device_id', 'uint32', 1),
        (20, 'pixel_flow', 'float32', 2),
        (28, 'delta_angle', 'float32', 3),
        (40, 'delta_angle_available', 'bool', 1),
        (44, 'distance_m', 'float32', 1),
        (48, 'distance_available', 'bool', 1),
        (52, 'integration_timespan_us', 'uint32', 1),
        (56, 'quality', 'uint8', 1),
        (60, 'error_count', 'uint32', 1),
        (64, 'max_flow_rate', 'float32', 1),
        (68, 'min_ground_distance', 'float32', 1),
        (72, 'max_ground_distance', 'float32', 1),
        (76, 'mode', 'uint8', 1),
    ]),
    'telemetry_status': (87, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'type', 'uint8', 1),
        (9, 'mode', 'uint8', 1),
        (10, 'flow_control', 'bool', 1),
        (11, 'forwarding', 'bool', 1),
        (12, 'mavlink_v2', 'bool', 1),
        (13, 'ftp', 'bool', 1),
        (14, 'streams', 'uint8', 1),
        (16, 'data_rate', 'float32', 1),
        (20, 'rate_multiplier', 'float32', 1),
        (24, 'tx_rate_avg', 'float32', 1),
        (28, 'tx_error_rate_avg', 'float32', 1),
        (32, 'tx_message_count', 'uint32', 1),
        (36, 'tx_buffer_overruns', 'uint32', 1),
        (40, 'rx_rate_avg', 'float32', 1),
        (44, 'rx_message_count', 'uint32', 1),
        (48, 'rx_message_lost_count', 'uint32', 1),
        (52, 'rx_buffer_overruns', 'uint32', 1),
        (56, 'rx_parse_errors', 'uint32', 1),
        (60, 'rx_packet_drop_count', 'uint32', 1),
        (64, 'rx_message_lost_rate', 'float32', 1),
        (68, 'heartbeat_type_antenna_tracker', 'bool', 1),
        (69, 'heartbeat_type_gcs', 'bool', 1),
        (70, 'heartbeat_type_onboard_controller', 'bool', 1),
        (71, 'heartbeat_type_gimbal', 'bool', 1),
        (72, 'heartbeat_type_adsb', 'bool', 1),
        (73, 'heartbeat_type_camera', 'bool', 1),
        (74, 'heartbeat_type_parachute', 'bool', 1),
        (75, 'heartbeat_type_open_drone_id', 'bool', 1),
        (76, 'heartbeat_component_telemetry_radio', 'bool', 1),
        (77, 'heartbeat_component_log', 'bool', 1),
        (78, 'heartbeat_component_osd', 'bool', 1),
        (79, 'heartbeat_component_obstacle_avoidance', 'bool', 1),
        (80, 'heartbeat_component_vio', 'bool', 1),
        (81, 'heartbeat_component_pairing_manager', 'bool', 1),
        (82, 'heartbeat_component_udp_bridge', 'bool', 1),
        (83, 'heartbeat_component_uart_bridge', 'bool', 1),
        (84, 'avoidance_system_healthy', 'bool', 1),
        (85, 'open_drone_id_system_healthy', 'bool', 1),
        (86, 'parachute_system_healthy', 'bool', 1),
    ]),
    'timesync_status': (44, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'source_protocol', 'uint8', 1),
        (16, 'remote_timestamp', 'uint64', 1),
        (24, 'observed_offset', 'int64', 1),
        (32, 'estimated_offset', 'int64', 1),
        (40, 'round_trip_time', 'uint32', 1),
    ]),
    'trajectory_setpoint': (64, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'position', 'float32', 3),
        (20, 'velocity', 'float32', 3),
        (32, 'acceleration', 'float32', 3),
        (44, 'jerk', 'float32', 3),
        (56, 'yaw', 'float32', 1),
        (60, 'yawspeed', 'float32', 1),
    ]),
    'vehicle_attitude': (49, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'timestamp_sample', 'uint64', 1),
        (16, 'q', 'float32', 4),
        (32, 'delta_q_reset', 'float32', 4),
        (48, 'quat_reset_counter', 'uint8', 1),
    ]),
    'vehicle_attitude_setpoint': (54, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'roll_body', 'float32', 1),
        (12, 'pitch_body', 'float32', 1),
        (16, 'yaw_body', 'float32', 1),
        (20, 'yaw_sp_move_rate', 'float32', 1),
        (24, 'q_d', 'float32', 4),
        (40, 'thrust_body', 'float32', 3),
        (52, 'reset_integral', 'bool', 1),
        (53, 'fw_control_yaw_wheel', 'bool', 1),
    ]),
    'vehicle_command': (54, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'param1', 'float32', 1),
        (12, 'param2', 'float32', 1),
        (16, 'param3', 'float32', 1),
        (20, 'param4', 'float32', 1),
        (24, 'param5', 'float64', 1),
        (32, 'param6', 'float64', 1),
        (40, 'param7', 'float32', 1),
        (44, 'command', 'uint32', 1),
        (48, 'target_system', 'uint8', 1),
        (49, 'target_component', 'uint8', 1),
        (50, 'source_system', 'uint8', 1),
        (51, 'source_component', 'uint8', 1),
        (52, 'confirmation', 'uint8', 1),
        (53, 'from_external', 'bool', 1),
    ]),
    'vehicle_control_mode': (21, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'flag_armed', 'bool', 1),
        (9, 'flag_multicopter_position_control_enabled', 'bool', 1),
        (10, 'flag_control_manual_enabled', 'bool', 1),
        (11, 'flag_control_auto_enabled', 'bool', 1),
        (12, 'flag_control_offboard_enabled', 'bool', 1),
        (13, 'flag_control_rates_enabled', 'bool', 1),
        (14, 'flag_control_attitude_enabled', 'bool', 1),
        (15, 'flag_control_acceleration_enabled', 'bool', 1),
        (16, 'flag_control_velocity_enabled', 'bool', 1),
        (17, 'flag_control_position_enabled', 'bool', 1),
        (18, 'flag_control_altitude_enabled', 'bool', 1),
        (19, 'flag_control_climb_rate_enabled', 'bool', 1),
        (20, 'flag_control_termination_enabled', 'bool', 1),
    ]),
    'vehicle_global_position': (62, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'timestamp_sample', 'uint64', 1),
        (16, 'lat', 'float64', 1),
        (24, 'lon', 'float64', 1),
        (32, 'alt', 'float32', 1),
        (36, 'alt_ellipsoid', 'float32', 1),
        (40, 'delta_alt', 'float32', 1),
        (44, 'lat_lon_reset_counter', 'uint8', 1),
        (45, 'alt_reset_counter', 'uint8', 1),
        (48, 'eph', 'float32', 1),
        (52, 'epv', 'float32', 1),
        (56, 'terrain_alt', 'float32', 1),
        (60, 'terrain_alt_valid', 'bool', 1),
        (61, 'dead_reckoning', 'bool', 1),
    ]),
    'vehicle_local_position': (184, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'timestamp_sample', 'uint64', 1),
        (16, 'xy_valid', 'bool', 1),
        (17, 'z_valid', 'bool', 1),
        (18, 'v_xy_valid', 'bool', 1),
        (19, 'v_z_valid', 'bool', 1),
        (20, 'x', 'float32', 1),
        (24, 'y', 'float32', 1),
        (28, 'z', 'float32', 1),
        (32, 'delta_xy', 'float32', 2),
        (40, 'xy_reset_counter', 'uint8', 1),
        (44, 'delta_z', 'float32', 1),
        (48, 'z_reset_counter', 'uint8', 1),
        (52, 'vx', 'float32', 1),
        (56, 'vy', 'float32', 1),
        (60, 'vz', 'float32', 1),
        (64, 'z_deriv', 'float32', 1),
        (68, 'delta_vxy', 'float32', 2),
        (76, 'vxy_reset_counter', 'uint8', 1),
        (80, 'delta_vz', 'float32', 1),
        (84, 'vz_reset_counter', 'uint8', 1),
        (88, 'ax', 'float32', 1),
        (92, 'ay', 'float32', 1),
        (96, 'az', 'float32', 1),
        (100, 'heading', 'float32', 1),
        (104, 'delta_heading', 'float32', 1),
        (108, 'heading_reset_counter', 'uint8', 1),
        (109, 'heading_good_for_control', 'bool', 1),
        (110, 'xy_global', 'bool', 1),
        (111, 'z_global', 'bool', 1),
        (112, 'ref_timestamp', 'uint64', 1),
        (120, 'ref_lat', 'float64', 1),
        (128, 'ref_lon', 'float64', 1),
        (136, 'ref_alt', 'float32', 1),
        (140, 'dist_bottom', 'float32', 1),
        (144, 'dist_bottom_valid', 'bool', 1),
        (145, 'dist_bottom_sensor_bitfield', 'uint8', 1),
        (148, 'eph', 'float32', 1),
        (152, 'epv', 'float32', 1),
        (156, 'evh', 'float32', 1),
        (160, 'evv', 'float32', 1),
        (164, 'dead_reckoning', 'bool', 1),
        (168, 'vxy_max', 'float32', 1),
        (172, 'vz_max', 'float32', 1),
        (176, 'hagl_min', 'float32', 1),
        (180, 'hagl_max', 'float32', 1),
    ]),
    'vehicle_odometry': (114, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'timestamp_sample', 'uint64', 1),
        (16, 'pose_frame', 'uint8', 1),
        (20, 'position', 'float32', 3),
        (32, 'q', 'float32', 4),
        (48, 'velocity_frame', 'uint8', 1),
        (52, 'velocity', 'float32', 3),
        (64, 'angular_velocity', 'float32', 3),
        (76, 'position_variance', 'float32', 3),
        (88, 'orientation_variance', 'float32', 3),
        (100, 'velocity_variance', 'float32', 3),
        (112, 'reset_counter', 'uint8', 1),
        (113, 'quality', 'int8', 1),
    ]),
    'vehicle_rates_setpoint': (33, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'roll', 'float32', 1),
        (12, 'pitch', 'float32', 1),
        (16, 'yaw', 'float32', 1),
        (20, 'thrust_body', 'float32', 3),
        (32, 'reset_integral', 'bool', 1),
    ]),
    'vehicle_status': (71, [
        (0, 'timestamp', 'uint64', 1),
        (8, 'armed_time', 'uint64', 1),
        (16, 'takeoff_time', 'uint64', 1),
        (24, 'arming_state', 'uint8', 1),
        (25, 'latest_arming_reason', 'uint8', 1),
        (26, 'latest_disarming_reason', 'uint8', 1),
        (32, 'nav_state_timestamp', 'uint64', 1),
        (40, 'nav_state_user_intention', 'uint8', 1),
        (41, 'nav_state', 'uint8', 1),
        (42, 'failure_detector_status', 'uint16', 1),
        (44, 'hil_state', 'uint8', 1),
        (45, 'vehicle_type', 'uint8', 1),
        (46, 'failsafe', 'bool', 1),
        (47, 'failsafe_and_user_took_over', 'bool', 1),
        (48, 'gcs_connection_lost', 'bool', 1),
        (49, 'gcs_connection_lost_counter', 'uint8', 1),
        (50, 'high_latency_data_link_lost', 'bool', 1),
        (51, 'is_vtol', 'bool', 1),
        (52, 'is_vtol_tailsitter', 'bool', 1),
        (53, 'in_transition_mode', 'bool', 1),
        (54, 'in_transition_to_fw', 'bool', 1),
        (55, 'system_type', 'uint8', 1),
        (56, 'system_id', 'uint8', 1),
        (57, 'component_id', 'uint8', 1),
        (58, 'safety_button_available', 'bool', 1),
        (59, 'safety_off', 'bool', 1),
        (60, 'power_input_valid', 'bool', 1),
        (61, 'usb_connected', 'bool', 1),
        (62, 'open_drone_id_system_present', 'bool', 1),
        (63, 'open_drone_id_system_healthy', 'bool', 1),
        (64, 'parachute_system_present', 'bool', 1),
        (65, 'parachute_system_healthy', 'bool', 1),
        (66, 'avoidance_system_required', 'bool', 1),
        (67, 'avoidance_system_valid', 'bool', 1),
        (68, 'rc_calibration_in_progress', 'bool', 1),
        (69, 'calibration_enabled', 'bool', 1),
        (70, 'pre_flight_checks_pass', 'bool', 1),
    ]),
}

# Nested payloads: layout of one element, relative to its start.
POSITION_SETPOINT = [
    (0, 'timestamp', 'uint64', 1),
    (8, 'valid', 'bool', 1),
    (9, 'type', 'uint8', 1),
    (12, 'vx', 'float32', 1),
    (16, 'vy', 'float32', 1),
    (20, 'vz', 'float32', 1),
    (24, 'lat', 'float64', 1),
    (32, 'lon', 'float64', 1),
    (40, 'alt', 'float32', 1),
    (44, 'yaw', 'float32', 1),
    (48, 'yaw_valid', 'bool', 1),
    (52, 'yawspeed', 'float32', 1),
    (56, 'yawspeed_valid', 'bool', 1),
    (60, 'loiter_radius', 'float32', 1),
    (64, 'loiter_direction_counter_clockwise', 'bool', 1),
    (68, 'acceptance_radius', 'float32', 1),
    (72, 'cruising_speed', 'float32', 1),
    (76, 'gliding_enabled', 'bool', 1),
    (80, 'cruising_throttle', 'float32', 1),
    (84, 'disable_weather_vane', 'bool', 1),
]
TRAJECTORY_BEZIER = [
    (0, 'timestamp', 'uint64', 1),
    (8, 'position', 'float32', 3),
    (20, 'yaw', 'float32', 1),
    (24, 'delta', 'float32', 1),
]
TRAJECTORY_WAYPOINT = [
    (0, 'timestamp', 'uint64', 1),
    (8, 'position', 'float32', 3),
    (20, 'velocity', 'float32', 3),
    (32, 'acceleration', 'float32', 3),
    (44, 'yaw', 'float32', 1),
    (48, 'yaw_speed', 'float32', 1),
    (52, 'point_valid', 'bool', 1),
    (53, 'type', 'uint8', 1),
]

NESTED_PAYLOADS = {
    'position_setpoint_triplet': (269, [(0, 'timestamp', 'uint64', 1)] +
                                  [(base + o, '%s.%s' % (outer, n), t, c)
                                   for outer, base in (('previous', 8), ('current', 96), ('next', 184))
                                   for o, n, t, c in POSITION_SETPOINT]),
    'vehicle_trajectory_bezier': (165, [(0, 'timestamp', 'uint64', 1)] +
                                  [(8 + 32 * i + o, 'control_points[%d].%s' % (i, n), t, c)
                                   for i in range(5) for o, n, t, c in TRAJECTORY_BEZIER] +
                                  [(164, 'bezier_order', 'uint8', 1)]),
    'vehicle_trajectory_waypoint': (294, [(0, 'timestamp', 'uint64', 1), (8, 'type', 'uint8', 1)] +
                                    [(16 + 56 * i + o, 'waypoints[%d].%s' % (i, n), t, c)
                                     for i in range(5) for o, n, t, c in TRAJECTORY_WAYPOINT]),
}


def cdr_layout(rec, offset=0, prefix=''):
    """Fields in declaration order, each aligned by its element size from the
    payload start; nested records in place; no trailing padding."""
    out = []
    for f in rec.fields:
        if f.is_basic:
            size = msgdefs.BASIC_TYPES[f.type_name][1]
            offset = (offset + size - 1) // size * size
            out.append((offset, prefix + f.name, f.type_name, f.count))
            offset += size * f.count
        else:
            for i in range(f.count):
                name = '%s%s[%d].' % (prefix, f.name, i) if f.is_array else '%s%s.' % (prefix, f.name)
                sub, offset = cdr_layout(f.record, offset, name)
                out += sub
    return out, offset


class DeclarationOrderGivesTheDdsPayloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.records, cls.topics = msgdefs.load(MSG_DIR)

    def test_payloads(self):
        cases = dict(DDS_PAYLOADS)
        cases.update(NESTED_PAYLOADS)
        self.assertEqual(len(cases), 23)
        for name, (size, fields) in cases.items():
            with self.subTest(record=name):
                layout, end = cdr_layout(self.records[name])
                self.assertEqual(layout, fields)
                self.assertEqual(end, size)


def write(folder, name, text):
    with open(os.path.join(folder, name + '.msg'), 'w') as f:
        f.write(text)


class Definitions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def load_one(self, text, name='rec'):
        write(self.dir, name, text)
        return msgdefs.load(self.dir)

    def test_rejected_definitions(self):
        ts = 'uint64 timestamp\n'
        cases = [
            ('no timestamp', 'uint32 a\n'),
            ('timestamp not first', 'uint32 a\n' + ts),
            ('timestamp array', 'uint64[2] timestamp\n'),
            ('unknown type', ts + 'float a\n'),
            ('bad array count', ts + 'uint8[0] a\n'),
            ('duplicate field', ts + 'uint8 a\nuint8 a\n'),
            ('keyword name', ts + 'uint8 class\n'),
            ('upper-case field', ts + 'uint8 Abc\n'),
            ('three words', ts + 'uint8 a b\n'),
            ('constant out of range', ts + 'uint8 LIMIT = 256\n'),
            ('negative unsigned constant', ts + 'uint16 LIMIT = -1\n'),
            ('lower-case constant', ts + 'uint8 limit = 1\n'),
            ('char constant', ts + 'char LETTER = 65\n'),
            ('bad float constant', ts + 'float32 GAIN = fast\n'),
            ('queue length 0', ts + 'uint8 ORB_QUEUE_LENGTH = 0\n'),
            ('queue length above 128', ts + 'uint8 ORB_QUEUE_LENGTH = 200\n'),
            ('second TOPICS line', '# TOPICS a b\n# TOPICS c\n' + ts),
            ('empty TOPICS line', '# TOPICS\n' + ts),
            ('nested unknown record', ts + 'other a\n'),
        ]
        for what, text in cases:
            with self.subTest(what):
                with self.assertRaises(msgdefs.MsgError):
                    self.load_one(text)

    def test_topic_carried_twice(self):
        write(self.dir, 'a', '# TOPICS a shared\nuint64 timestamp\n')
        write(self.dir, 'b', '# TOPICS b shared\nuint64 timestamp\n')
        with self.assertRaises(msgdefs.MsgError):
            msgdefs.load(self.dir)

    def test_topic_named_after_another_record(self):
        write(self.dir, 'a', '# TOPICS a b\nuint64 timestamp\n')
        write(self.dir, 'b', '# TOPICS c\nuint64 timestamp\n')
        with self.assertRaises(msgdefs.MsgError):
            msgdefs.load(self.dir)

    def test_nested_record_must_be_a_topic(self):
        write(self.dir, 'inner', '# TOPICS inner_a inner_b\nuint64 timestamp\n')
        write(self.dir, 'outer', 'uint64 timestamp\ninner x\n')
        with self.assertRaises(msgdefs.MsgError):
            msgdefs.load(self.dir)

    def test_nesting_cycle(self):
        write(self.dir, 'a', 'uint64 timestamp\nb x\n')
        write(self.dir, 'b', 'uint64 timestamp\na y\n')
        with self.assertRaises(msgdefs.MsgError):
            msgdefs.load(self.dir)

    def test_layout_sorts_by_element_size_and_pads_at_the_end(self):
        write(self.dir, 'inner', 'uint64 timestamp\nuint8 flag\n')
        write(self.dir, 'outer', 'uint64 timestamp\nuint8 a\nfloat32[3] v\nuint16 b\n'
                                 'inner[2] n\nuint8 c\nfloat64 d\nint16 e\n')
        records, topics = msgdefs.load(self.dir)
        inner, outer = records['inner'], records['outer']
        self.assertEqual((inner.size, inner.size_no_padding), (16, 9))
        layout = [(f.name, f.offset) for f in outer.memory_fields]
        # 8-byte alignment (nested records and float64) first, in declaration order.
        self.assertEqual(layout, [('timestamp', 0), ('n', 8), ('d', 40), ('v', 48), ('b', 60), ('e', 62),
                                  ('a', 64), ('c', 65), ('_padding0', 66)])
        self.assertEqual((outer.size, outer.size_no_padding), (72, 66))
        self.assertEqual(sorted(topics), ['inner', 'outer'])

    def test_fields_text(self):
        write(self.dir, 'inner', 'uint64 timestamp\nuint8 flag\n')
        write(self.dir, 'outer', '# TOPICS outer outer_copy\nuint64 timestamp\ninner[2] n\n'
                                 'char[4] name\nbool ok\n')
        records, topics = msgdefs.load(self.dir)
        self.assertEqual(msgdefs.fields_text(records['outer']),
                         b'\x88 timestamp;inner[2] n;\x8c[4] name;\x8b ok;\x85[3] _padding0;')
        self.assertIs(topics['outer_copy'], records['outer'])

    def test_byte_order_numbering(self):
        self.assertEqual(msgdefs.sorted_topics(['b_x', 'a', 'b', 'a_b', 'B']), ['B', 'a', 'a_b', 'b', 'b_x'])


class Generator(unittest.TestCase):
    def test_unchanged_outputs_are_not_rewritten(self):
        out = tempfile.mkdtemp()
        try:
            write(out, 'rec', 'uint64 timestamp\nuint8 a\nuint8 ORB_QUEUE_LENGTH = 4\n')
            args = [sys.executable, GENERATOR, '--msg-dir', out, '--include-dir', os.path.join(out, 'inc'),
                    '--source', os.path.join(out, 'topics.cpp')]
            subprocess.run(args, check=True)
            header = os.path.join(out, 'inc', 'uORB', 'topics', 'rec.h')
            with open(header) as f:
                text = f.read()
            self.assertIn('struct rec_s {', text)
            self.assertIn('static constexpr uint8_t ORB_QUEUE_LENGTH = 4;', text)
            self.assertIn('ORB_DECLARE(rec);', text)
            stamp = os.stat(header).st_mtime_ns
            os.utime(header, ns=(stamp - 10**9, stamp - 10**9))
            subprocess.run(args, check=True)
            self.assertEqual(os.stat(header).st_mtime_ns, stamp - 10**9)
        finally:
            shutil.rmtree(out)

    def test_bad_definition_fails_the_build(self):
        out = tempfile.mkdtemp()
        try:
            write(out, 'rec', 'uint32 a\n')
            args = [sys.executable, GENERATOR, '--msg-dir', out, '--include-dir', os.path.join(out, 'inc'),
                    '--source', os.path.join(out, 'topics.cpp')]
            result = subprocess.run(args, capture_output=True, text=True)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn('timestamp', result.stderr)
        finally:
            shutil.rmtree(out)


if __name__ == '__main__':
    unittest.main()
