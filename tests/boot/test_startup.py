"""The real boot, read from the instance's trace.log (every application the
start-up scripts call, with its exit status), the console and the instance
files: SD card handling, the airframe, the serial ports, a boot sequence of
the card's own, and a failure injected at each step of the board's start.

Boards run on the simulated clock, time granted through the control socket."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from board_control import BoardProcess, Instance, advance_to_prompt, main  # noqa: E402

BOARD = None

NOT_FOUND = 127
LED0 = "PB3"  # active low

VEHICLE_APPS = ("attitude_estimator_q", "control_allocator", "mc_rate_control", "mc_att_control",
                "flight_mode_manager", "mc_pos_control", "land_detector")
MAVLINK_TELEM1 = "mavlink start -d /dev/ttyS2 -b p:SER_TEL1_BAUD -m p:MAV_0_MODE -r p:MAV_0_RATE -f -s -x"
GPS1 = "gps start -d /dev/ttyS3 -b p:SER_GPS1_BAUD"


class Boot:
    """What one boot left: exit status, console text, application calls and
    the answers to control requests made once the boot had reached the prompt."""

    def __init__(self, status, console, calls, answers):
        self.status = status
        self.console = console
        self.calls = calls
        self.answers = answers

    def lines(self):
        return [line for line, _ in self.calls]

    def status_of(self, line):
        """Exit status of the last call of exactly this command line."""
        found = [s for l, s in self.calls if l == line]
        if not found:
            raise AssertionError("not called: %r" % line)
        return found[-1]

    def starting_with(self, prefix):
        return [l for l in self.lines() if l.startswith(prefix)]


class StartupInstance(Instance):
    """An instance whose boots are read from their trace, console and answers."""

    def boot(self, commands="", requests=()):
        """Boots to the prompt (granting time as its drivers wait on the
        clock), makes the control requests, types the commands, and grants
        time until the board ends at the end of its console input."""
        log = self.file("process.out")
        if os.path.exists(log):
            os.remove(log)  # the output of an earlier boot
        process = BoardProcess(BOARD, self.path, log=log)
        try:
            advance_to_prompt(process.ctl)
            answers = {r: process.ctl(r) for r in requests}
            process.proc.stdin.write(commands.encode())
            process.proc.stdin.close()
            for _ in range(600000):  # at most ten emulated minutes
                if process.ctl.may_end("time advance 1000") is None:
                    break
            status = process.wait(timeout=60)
        finally:
            process.close()
        with open(log, "rb") as f:
            console = f.read().decode(errors="replace")
        return Boot(status, console, self.calls(), answers)


class StartupCase(unittest.TestCase):
    def setUp(self):
        self.inst = StartupInstance()

    def tearDown(self):
        self.inst.cleanup()

    def assert_reached_the_end_of_rcs(self, boot):
        self.assertIn("mavlink boot_complete", boot.lines(), boot.console[-2000:])


class DefaultBootTest(StartupCase):
    def test_the_default_airframe_starts_its_vehicle_and_its_ports(self):
        boot = self.inst.boot("param compare SER_TEL1_BAUD 57600\nparam compare SYS_AUTOSTART 10001\n")
        self.assertEqual(boot.status, 0)
        self.assertIn("Loading airframe: /etc/init.d/airframes/10001_quad_x", boot.console)
        for app in VEHICLE_APPS:
            self.assertTrue(boot.starting_with(app + " start"), app)
        # GPS on the GPS 1 port; MAVLink on TELEM 1 at its baud parameter
        # (57600), forwarding and radio status on.
        self.assertEqual(boot.starting_with("gps start"), [GPS1])
        self.assertEqual(boot.starting_with("mavlink start"), [MAVLINK_TELEM1])
        self.assertEqual(boot.status_of("param compare SER_TEL1_BAUD 57600"), 0)
        self.assertEqual(boot.status_of("param compare SYS_AUTOSTART 10001"), 0)
        self.assert_reached_the_end_of_rcs(boot)

    def test_rc_mapping_and_manual_control_start_and_report_their_status(self):
        boot = self.inst.boot("rc_update status\nmanual_control status\n")
        self.assertEqual(boot.status_of("rc_update start"), 0)
        self.assertEqual(boot.status_of("manual_control start"), 0)
        self.assertEqual(boot.status_of("rc_update status"), 0)
        self.assertEqual(boot.status_of("manual_control status"), 0)
        self.assertIn("INFO  [rc_update] Running\n", boot.console)
        for counter in ("rc_update: cycle:", "rc_update: cycle interval:", "rc_update: valid data interval:",
                        "manual_control: cycle:", "manual_control: interval:"):
            self.assertIn(counter, boot.console)
        self.assertNotIn("rc_update: command not found", boot.console)
        self.assertNotIn("manual_control: command not found", boot.console)

    def test_the_multicopter_controllers_start_and_report_running(self):
        # The default quadrotor, then a standard VTOL (its controllers started with "vtol").
        for airframe, arg in (("10001", ""), ("20001", " vtol")):
            with self.subTest(airframe=airframe):
                self.inst.boot("param set SYS_AUTOSTART %s\nparam save\n" % airframe)
                boot = self.inst.boot("mc_rate_control status\nmc_att_control status\nmc_pos_control status\n"
                                      "flight_mode_manager status\n")
                for app in ("mc_rate_control", "mc_att_control", "mc_pos_control"):
                    self.assertEqual(boot.status_of(app + " start" + arg), 0, app)
                    self.assertEqual(boot.status_of(app + " status"), 0, app)
                    self.assertIn("INFO  [%s] running" % app, boot.console)
                    self.assertNotIn("nsh: %s: command not found" % app, boot.console)
                # Without a position estimate the flight mode manager runs no task.
                self.assertEqual(boot.status_of("flight_mode_manager start"), 0)
                self.assertEqual(boot.status_of("flight_mode_manager status"), 0)
                self.assertIn("INFO  [flight_mode_manager] Running, no flight task active", boot.console)

    def test_the_control_allocator_starts_on_the_default_quadrotor(self):
        boot = self.inst.boot("control_allocator status\n")
        self.assertEqual(boot.status_of("control_allocator start"), 0)
        self.assertEqual(boot.status_of("control_allocator status"), 0)
        self.assertNotIn("nsh: control_allocator: command not found", boot.console)
        for text in ("INFO  [control_allocator] Running", "Method: Auto", "Effectiveness Source: Multirotor",
                     "Configured actuators: 4", "control_allocator: cycle"):
            self.assertIn(text, boot.console)
        self.assertNotIn("ERROR [control_allocator]", boot.console)

    def test_commands_not_in_the_firmware_are_not_found_and_the_boot_goes_on(self):
        boot = self.inst.boot("echo after the boot\n")
        tunes = [i for i, (line, _) in enumerate(boot.calls) if line.startswith("tune_control play")]
        self.assertEqual(len(tunes), 1)
        self.assertEqual(boot.calls[tunes[0]][1], NOT_FOUND)
        self.assertIn("nsh: tune_control: command not found", boot.console)
        # The script goes on after it, to its end, and the shell after that.
        later = boot.lines()[tunes[0] + 1:]
        self.assertIn("navigator start", later)
        self.assertIn("mavlink boot_complete", later)
        self.assertIn("after the boot\n", boot.console)


class CardTest(StartupCase):
    def test_without_a_card_nothing_is_mounted_and_parameters_come_from_flash(self):
        self.inst.conf("sd = absent\n")
        first = self.inst.boot("param set MPC_XY_P 0.35\nparam save\n")
        self.assertEqual(first.status, 0)
        # No card: no parameter file (the selection names none), no backup,
        # no crash-record check, nothing formatted.
        self.assertEqual(first.status_of("param select"), 0)
        self.assertFalse(first.starting_with("param select-backup"))
        self.assertFalse(first.starting_with("hardfault_log"))
        self.assertNotIn("format", first.console)
        self.assertEqual(first.status_of("param save"), 0)
        self.assertFalse(os.path.exists(self.inst.card()))
        self.assert_reached_the_end_of_rcs(first)

        second = self.inst.boot("param compare MPC_XY_P 0.35\n")
        self.assertEqual(second.status_of("param import"), 0)
        self.assertNotIn("param import failed", second.console)
        self.assertEqual(second.status_of("param compare MPC_XY_P 0.35"), 0)

    def test_a_format_marker_formats_the_card_once(self):
        os.makedirs(self.inst.card())
        self.inst.put_on_card(".format")
        self.inst.put_on_card("old_log.txt", "from an earlier flight\n")
        boot = self.inst.boot()
        self.assertEqual(boot.console.count(
            "INFO [init] format /dev/mmcsd0 requested (/fs/microsd/.format)\n"), 1)
        self.assertEqual(boot.console.count("INFO [init] formatting /dev/mmcsd0\n"), 1)
        self.assertEqual(boot.console.count("INFO [init] card formatted\n"), 1)
        self.assertNotIn("ERROR [init] card mount failed", boot.console)
        self.assertFalse(os.path.exists(self.inst.card(".format")))
        self.assertFalse(os.path.exists(self.inst.card("old_log.txt")))
        # Mounted again after the format: the parameter files are on it.
        self.assertEqual(boot.status_of("param select /fs/microsd/params"), 0)
        self.assert_reached_the_end_of_rcs(boot)

        again = self.inst.boot()
        self.assertNotIn("format", again.console)

    def test_the_cards_own_boot_sequence_replaces_the_scripts(self):
        self.inst.put_on_card("etc/rc.txt", "echo the boot sequence of the card\nlogger start -b 4\n")
        boot = self.inst.boot()
        self.assertIn("the boot sequence of the card\n", boot.console)
        self.assertIn("logger start -b 4", boot.lines())
        # Nothing of the parameter, airframe, sensor and application steps...
        for prefix in ("param", "rc_update", "sensors", "gps", "navigator", "logger start -b 8"):
            self.assertFalse(boot.starting_with(prefix), prefix)
        self.assertNotIn("Loading airframe", boot.console)
        # ...but the crash-record check before and the end of the boot after it.
        self.assertLess(boot.lines().index("hardfault_log check"), boot.lines().index("logger start -b 4"))
        self.assertEqual(boot.lines()[-1], "mavlink boot_complete")


class AirframeTest(StartupCase):
    def test_an_unknown_airframe_is_reset_and_starts_no_vehicle(self):
        first = self.inst.boot("param set SYS_AUTOSTART 12345\nparam save\n")
        self.assertEqual(first.status_of("param save"), 0)

        boot = self.inst.boot("param compare SYS_AUTOSTART 0\n")
        self.assertIn("ERROR [init] No file matches SYS_AUTOSTART value found in : /etc/init.d/airframes\n",
                      boot.console)
        self.assertEqual(boot.status_of("param set SYS_AUTOSTART 0"), 0)
        self.assertEqual(boot.status_of("param compare SYS_AUTOSTART 0"), 0)
        self.assertIn("No autostart ID found\n", boot.console)
        self.assertNotIn("Loading airframe", boot.console)
        for app in VEHICLE_APPS:
            self.assertFalse(boot.starting_with(app), app)
        self.assert_reached_the_end_of_rcs(boot)


class SerialPortTest(StartupCase):
    def test_a_second_service_on_a_claimed_port_gets_no_device(self):
        cases = [
            ("201", GPS1),             # the GPS 1 port, taken by the GPS
            ("101", MAVLINK_TELEM1),   # TELEM 1, taken by MAVLink link 0
        ]
        for value, owner in cases:
            with self.subTest(MAV_1_CONFIG=value):
                self.inst.boot("param set MAV_1_CONFIG %s\nparam save\n" % value)
                boot = self.inst.boot("param compare MAV_1_CONFIG %s\n" % value)
                self.assertEqual(boot.status_of("param compare MAV_1_CONFIG %s" % value), 0)
                self.assertIn(owner, boot.lines())
                # Only link 0 is started; no service gets a port of "none".
                self.assertEqual(boot.starting_with("mavlink start"), [MAVLINK_TELEM1])
                self.assertFalse([l for l in boot.lines() if " none" in l])
                self.assert_reached_the_end_of_rcs(boot)


class InjectedFailureTest(StartupCase):
    """Each step of the board's start made to fail: its line is logged, the
    LED shows it where the board says so, and the start-up script still runs."""

    def test_each_failing_step_is_logged_and_the_boot_goes_on(self):
        cases = [
            # (instance.conf, log lines expected, LED 0 lit)
            ("", [], False),
            ("fail.spi1 = 1\n", ["[boot] FAILED to initialize SPI port 1\n"], True),
            ("fail.spi3 = 1\n", ["[boot] FAILED to initialize SPI port 3\n"] * 2, True),
            ("fail.sd_slot = 1\n", ["[boot] FAILED to bind SPI port 3 to the SD card slot (-19)\n"], True),
            ("fail.console_buf = 1\n", ["[boot] FAILED to register the console buffer (-12)\n"], True),
            ("fail.dma_pool = 1\n", ["DMA alloc FAILED\n"], False),
            # The board has no LED 1, which would show this one.
            ("fail.flash_params = 1\n", ["[boot] FAILED to init params in FLASH -5\n"], False),
        ]
        for conf, lines, lit in cases:
            with self.subTest(conf=conf.strip()):
                with StartupInstance(conf) as inst:
                    boot = inst.boot(requests=("gpio get " + LED0, "tasks"))
                    self.assertEqual(boot.status, 0)
                    for line in set(lines):
                        self.assertEqual(boot.console.count(line), lines.count(line), boot.console[:1500])
                    if not lines:
                        self.assertNotIn("FAILED", boot.console)
                    self.assertEqual(boot.answers["gpio get " + LED0], "ok 0" if lit else "ok 1")
                    # The later services of the start are up whatever failed.
                    self.assertIn("wq:manager", boot.answers["tasks"])
                    self.assertEqual(boot.status_of("param status"), 0)
                    self.assert_reached_the_end_of_rcs(boot)

    def test_without_the_card_slot_the_card_is_not_used(self):
        for conf in ("fail.spi3 = 1\n", "fail.sd_slot = 1\n"):
            with self.subTest(conf=conf.strip()):
                self.inst.conf(conf)
                boot = self.inst.boot()
                self.assertEqual(boot.status_of("param select"), 0)
                self.assertFalse(boot.starting_with("hardfault_log"))

    def test_a_worn_parameter_sector_leaves_the_defaults(self):
        self.inst.conf("fail.flash_params = 1\n")
        boot = self.inst.boot("param compare SYS_AUTOSTART 10001\n")
        self.assertEqual(boot.status_of("param import"), 1)
        self.assertIn("ERROR [init] param import failed", boot.console)
        self.assertEqual(boot.status_of("param compare SYS_AUTOSTART 10001"), 0)
        self.assert_reached_the_end_of_rcs(boot)


if __name__ == "__main__":
    main(globals())
