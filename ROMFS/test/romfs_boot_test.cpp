// The start-up scripts run by the board's shell over a fake board: the
// firmware's commands only record how they are called, `param` answers from
// the firmware's parameter store, and the SD card is a host folder.
// Each case checks the commands the boot runs, in order, and its texts.
#include "fake_board.h"
#include "rom_model.h"

#include <emulation/shell.h>

#include <tav_test/fake_os.h>
#include <tav_test/shell_board.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// Commands the scripts name that this firmware does not contain.
const std::set<std::string> ABSENT = {"ekf2", "local_position_estimator", "temperature_compensation", "tune_control"};

enum class Card { None, Present };

// What one boot left behind, filled by BootTest::boot(). calls and status run in parallel:
// status[i] is the exit status of calls[i]. The result is that of rcS itself.
struct Boot {
	std::vector<std::string> calls;      // "cmd args", in order
	std::vector<int> status;
	std::string out;
	std::vector<std::string> errors;     // lines on standard error
	int result;

	// Compares whole lines: "dataman start" does not find "dataman start -r". Use called_prefix()
	// for that.
	bool called(const std::string &line) const
	{
		for (const auto &c : calls) {
			if (c == line) {
				return true;
			}
		}

		return false;
	}

	bool called_prefix(const std::string &prefix) const
	{
		for (const auto &c : calls) {
			// Searching backwards from position 0 can only match at the start, which makes this a
			// prefix test.
			if (c.rfind(prefix, 0) == 0) {
				return true;
			}
		}

		return false;
	}

	int count_prefix(const std::string &prefix) const
	{
		int n = 0;

		for (const auto &c : calls) {
			n += c.rfind(prefix, 0) == 0 ? 1 : 0;
		}

		return n;
	}

	std::string dump() const
	{
		std::string s;

		for (size_t i = 0; i < calls.size(); i++) {
			s += "  " + calls[i] + " => " + std::to_string(status[i]) + "\n";
		}

		return s;
	}
};

class BootTest : public ::testing::Test
{
protected:
	// Also called by hand: tests that loop over cases run TearDown() and SetUp() before each case
	// to get a fresh board within one test.
	void SetUp() override
	{
		// The store has to run before reset() can clear it.
		fake_board::start_parameters();
		fake_board::reset();
		// Without this the recorder would answer 0, which the scripts take as a crash record to
		// commit.
		fake_board::set_result("hardfault_log check", 1);   // no crash record pending
		// Needed for repeated calls, as the fixture object and its flag live on through all cases
		// of a loop.
		_card = false;

		ASSERT_TRUE(_board.ok());
		fs::create_directories(_root + "/fs");
		fs::create_directories(_root + "/dev");
		// The scripts come straight from the staged ROM. create_symlink() throws if the link
		// exists, so a second SetUp() needs the TearDown() that clears the board before it.
		fs::create_symlink(romfs::staged_rom(), _root + "/etc");
		// The text a failed parameter import is expected to save on the card.
		write(_dir + "/console_ring", "boot messages\n");
	}

	void TearDown() override
	{
		_board.clear();
	}

	static void write(const std::string &path, const std::string &text)
	{
		// Lets a test write "etc/rc.txt" to a card that has no such folder yet.
		fs::create_directories(fs::path(path).parent_path());
		// The temporary stream closes at the end of the statement, so the file is complete when
		// the boot reads it.
		std::ofstream(path, std::ios::binary) << text;
	}

	// A file that cannot be read gives empty text, so comparing with expected contents fails
	// instead of throwing.
	static std::string read(const std::string &path)
	{
		std::string s;
		romfs::read_file(path, s);
		return s;
	}

	// The host path of a file that the scripts see below /fs/microsd.
	std::string card(const std::string &path) const { return _root + "/fs/microsd/" + path; }

	// Creates the folder and sets the flag by which boot() adds the card's device, so it has to
	// come before boot().
	void insert_card() { fs::create_directories(_root + "/fs/microsd"); _card = true; }

	// Boots: rcS in a fresh shell context, with the card (if inserted).
	Boot boot()
	{
		_board.start();
		fake_os::files_add_device("/dev/console_buf", S_IFCHR, _dir + "/console_ring", _dir + "/console_out");

		// Without a card neither the block device nor the card folder is announced to the board.
		if (_card) {
			fake_os::files_add_device("/dev/mmcsd0", S_IFBLK);
			services.card_dir = _root + "/fs/microsd";
		}

		Boot b;
		// Runs the script to its end; the traces and output files are read only afterwards.
		b.result = emu::shell_run_file("/etc/init.d/rcS");

		for (const std::string &t : services.traces) {
			// Each trace reads "command => status". The last separator counts, so one inside the
			// arguments would do no harm: for "param import => 1" `at` is 12 and the status starts
			// at 16.
			const size_t at = t.rfind(" => ");
			b.calls.push_back(t.substr(0, at));
			b.status.push_back(atoi(t.c_str() + at + 4));
		}

		b.out = read(_dir + "/stdout");
		std::istringstream err(read(_dir + "/stderr"));

		for (std::string line; std::getline(err, line);) {
			b.errors.push_back(line);
		}

		return b;
	}

	// Must stay the first member: the reference and the two paths below are initialised from it,
	// in the order of declaration.
	tav_test::ShellBoard _board{"romfs_boot"};
	tav_test::ShellServices &services{_board.services};
	const std::string _dir{_board.dir()};
	const std::string _root{_board.root()};
	bool _card{false};
};

// Every call of `expected` is made, in this order (other calls may come in between).
void expect_in_order(const Boot &b, const std::vector<std::string> &expected)
{
	size_t at = 0;

	for (const std::string &e : expected) {
		// The search resumes behind the previous match, so a call listed twice must also have been
		// made twice.
		size_t i = at;

		while (i < b.calls.size() && b.calls[i] != e) {
			i++;
		}

		if (i == b.calls.size()) {
			ADD_FAILURE() << "missing (or out of order): " << e << "\ncalls:\n" << b.dump();
			// Stops at the first miss, since the position for the remaining calls is no longer
			// known.
			return;
		}

		at = i + 1;
	}
}

// Standard error holds only "command not found" of the absent commands, and
// the lines a case expects.
void expect_clean_errors(const Boot &b, const std::vector<std::string> &allowed = {})
{
	for (const std::string &line : b.errors) {
		bool ok = false;

		for (const std::string &name : ABSENT) {
			// The whole line has to match, so any other complaint about an absent command is still
			// reported.
			ok = ok || line == "nsh: " + name + ": command not found";
		}

		for (const std::string &a : allowed) {
			// Allowed lines are given by their beginning, which leaves out details such as the
			// error text.
			ok = ok || line.rfind(a, 0) == 0;
		}

		EXPECT_TRUE(ok) << "unexpected error: " << line;
	}
}

void expect_text(const Boot &b, const std::string &text)
{
	// The added line break means the text must end its line; something may still stand before it.
	EXPECT_NE(b.out.find(text + "\n"), std::string::npos) << "missing text: " << text << "\noutput:\n" << b.out;
}

// The default boot without SD card: the generic quadcopter, in the order of
// the start-up.
TEST_F(BootTest, DefaultBootWithoutCard)
{
	const Boot b = boot();

	expect_in_order(b, {
		"param select",
		"param import",
		"param greater SYS_AUTOCONFIG 0",
		"param set-default SENS_IMU_MODE 1",
		"param set-default SENS_EXT_I2C_PRB 1",
		"param set-default BAT1_V_DIV 11.12",
		"param set-default BAT1_A_PER_V 31",
		"param set-default SYS_MC_EST_GROUP 3",
		"param set-default ATT_ACC_COMP 0",
		"param set-default ATT_W_ACC 0.4",
		"param set-default ATT_W_GYRO_BIAS 0.0",
		"param set-default CBRK_SUPPLY_CHK 839402",
		"param set-default CBRK_IO_SAFETY 265811",
		"param set-default SYS_AUTOSTART 10001",
		"param compare SYS_AUTOSTART 0",
		"param greater SYS_AUTOSTART 1000000",
		"param compare SYS_AUTOSTART 10001",
		"param set-default MAV_TYPE 2",
		"param set-default IMU_GYRO_RATEMAX 800",
		"param set-default GPS_UBX_DYNMODEL 6",
		"param set-default CA_ROTOR_COUNT 4",
		"param set-default PWM_MAIN_FUNC4 104",
		"dataman start",
		"rc_update start",
		"manual_control start",
		"board_adc start",
		"bmi270 -s start",
		"bmm150 -I -b 1 start",
		"icm42688p -R 0 -s start",
		"lps22hb -s start",
		"bmp280 -s start",
		"lis3mdl -s start",
		"lis3mdl -X -q start",
		"battery_status start",
		"sensors start",
		"commander start",
		"dshot start",
		"pwm_out start",
		"attitude_estimator_q start",
		"control_allocator start",
		"mc_rate_control start",
		"mc_att_control start",
		"flight_mode_manager start",
		"mc_pos_control start",
		"land_detector start multicopter",
		"gps start -d /dev/ttyS3 -b p:SER_GPS1_BAUD",
		"mavlink start -d /dev/ttyS2 -b p:SER_TEL1_BAUD -m p:MAV_0_MODE -r p:MAV_0_RATE -f -s -x",
		"rc_input start",
		"tune_control play -t 1",
		"navigator start",
		"logger start -b 8 -t",
	});

	// Guards back() below, which is undefined for an empty list.
	ASSERT_FALSE(b.calls.empty());
	EXPECT_EQ(b.calls.back(), "mavlink boot_complete");
	EXPECT_EQ(b.result, 0);

	// Without a card nothing is mounted, formatted or committed.
	EXPECT_TRUE(services.calls.empty()) << services.calls.front();

	// These are prefixes: "hardfault_log" bars every call of that command, while "dshot telemetry"
	// leaves "dshot start" allowed.
	for (const char *absent : {"hardfault_log", "param select-backup", "lis3mdl -X -q -a", "mavlink start -d /dev/ttyS1",
				   "dshot telemetry", "frsky_telemetry", "uxrce_dds_client", "ekf2", "sensors start -h"}) {
		EXPECT_FALSE(b.called_prefix(absent)) << absent;
	}

	expect_text(b, "Board architecture defaults: /etc/init.d/rc.board_arch_defaults");
	expect_text(b, "Board defaults: /etc/init.d/rc.board_defaults");
	expect_text(b, "Loading airframe: /etc/init.d/airframes/10001_quad_x");
	expect_text(b, "Board sensors: /etc/init.d/rc.board_sensors");
	expect_clean_errors(b);

	// The airframe's geometry is in place.
	EXPECT_EQ(fake_board::find("CA_ROTOR_COUNT")->value, 4);
	EXPECT_EQ(fake_board::find("SYS_AUTOSTART")->value, 10001);
	// The id arrives through set-default, so it is in force without counting as a stored value.
	EXPECT_FALSE(fake_board::find("SYS_AUTOSTART")->changed) << "the default airframe is a default";
}

// Airframe selection: unknown ids are reset to 0 and start no vehicle.
TEST_F(BootTest, AirframeSelection)
{
	struct Case {
		double autostart;
		bool card;
		bool ext_file;
		const char *text;          // expected on the console
		bool rom_table;            // the airframe table of the ROM is consulted
		bool reset_to_zero;
		bool vehicle_apps;
	};

	// Ids above 1000000 are looked for on the card, the others in the ROM's table. 1000001 without
	// a card or without its file falls back to that table, matches nothing and is reset to 0,
	// while 11001 is found there and starts its vehicle. With 0 neither place is searched.
	const Case cases[] = {
		{0, false, false, "No autostart ID found", false, false, false},
		{4242, false, false, "ERROR [init] No file matches SYS_AUTOSTART value found in : /etc/init.d/airframes", true, true,
		 false},
		{1000001, false, false, "ERROR [init] SD card not mounted - trying to load airframe from ROMFS", true, true, false},
		{1000001, true, false, "Error: /fs/microsd/ext_autostart/rc.autostart does not exist", true, true, false},
		{1000001, true, true, "external airframe", false, false, true},
		{11001, false, false, "Loading airframe: /etc/init.d/airframes/11001_hexa_x", true, false, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(static_cast<long>(c.autostart)) + (c.card ? " card" : "") + (c.ext_file ? " file" : ""));
		TearDown();
		SetUp();

		if (c.card) {
			insert_card();
		}

		if (c.ext_file) {
			// The card's script loads the multicopter defaults of the ROM, which is what makes the
			// vehicle applications start in this case.
			write(card("ext_autostart/rc.autostart"), "echo \"external airframe\"\n. ${R}etc/init.d/rc.mc_defaults\n");
		}

		// Has to follow SetUp(), whose reset() would wipe the value.
		fake_board::store("SYS_AUTOSTART", c.autostart);
		const Boot b = boot();
		expect_text(b, c.text);
		EXPECT_EQ(b.called("param set SYS_AUTOSTART 0"), c.reset_to_zero);
		EXPECT_EQ(b.called("land_detector start multicopter"), c.vehicle_apps);
		// The message and a started vehicle exclude each other; it also appears after an id has
		// been reset to 0.
		EXPECT_EQ(b.out.find("No autostart ID found") != std::string::npos, !c.vehicle_apps);
		// Comparing with 10001, an entry of the table, shows that the table was walked.
		EXPECT_EQ(b.called("param compare SYS_AUTOSTART 10001"), c.rom_table);
		EXPECT_EQ(b.calls.back(), "mavlink boot_complete");
		expect_clean_errors(b);
	}
}

// Serial ports: each service gets the port its parameter selects, a port once.
TEST_F(BootTest, SerialPortServices)
{
	// Parameters to store, then calls that must be made in order, then prefixes that must not
	// occur. The first parameter also names the case in failure messages, so each case needs at
	// least one.
	struct Case {
		std::vector<std::pair<const char *, double>> params;
		std::vector<std::string> calls;
		std::vector<std::string> absent;
	};

	// The expected calls show the port numbers: 101 is /dev/ttyS2, 102 /dev/ttyS1, 201 /dev/ttyS3
	// and 202 /dev/ttyS4. Without changes GPS holds 201 and MAVLink 101, so a case that puts
	// another service there tests who asks first.
	const Case cases[] = {
		// A second service on the GPS port gets none.
		{{{"MAV_1_CONFIG", 201}}, {"gps start -d /dev/ttyS3 -b p:SER_GPS1_BAUD"}, {"mavlink start -d /dev/ttyS3"}},
		// Link 1 on TELEM 2 with its own flags: radio control, forced flow control off.
		{{{"MAV_1_CONFIG", 102}, {"MAV_1_FLOW_CTRL", 0}},
			{"mavlink start -d /dev/ttyS2 -b p:SER_TEL1_BAUD -m p:MAV_0_MODE -r p:MAV_0_RATE -f -s -x",
			 "mavlink start -d /dev/ttyS1 -b p:SER_TEL2_BAUD -m p:MAV_1_MODE -r p:MAV_1_RATE -s -Z -x"}, {}},
		// Link 2 without radio control, flow control forced on.
		{{{"MAV_2_CONFIG", 102}, {"MAV_2_RADIO_CTL", 0}, {"MAV_2_FLOW_CTRL", 1}},
			{"mavlink start -d /dev/ttyS1 -b p:SER_TEL2_BAUD -m p:MAV_2_MODE -r p:MAV_2_RATE -z -x"}, {}},
		// Dual GPS: the secondary receiver goes to the main driver.
		{{{"GPS_2_CONFIG", 202}}, {"gps start -d /dev/ttyS3 -b p:SER_GPS1_BAUD -e /dev/ttyS4 -g p:SER_GPS2_BAUD"}, {}},
		// The secondary asks first: both on GPS 1 leaves the main receiver without a port.
		{{{"GPS_2_CONFIG", 201}}, {}, {"gps start"}},
		{{{"GPS_1_CONFIG", 0}}, {}, {"gps start"}},
		// RC receiver and DDS bridge on TELEM 2, ESC telemetry on GPS 2.
		{{{"RC_PORT_CONFIG", 102}}, {"rc_input start -d /dev/ttyS1"}, {}},
		{{{"UXRCE_DDS_CFG", 102}}, {"uxrce_dds_client start -t serial -d /dev/ttyS1 -b p:SER_TEL2_BAUD"}, {}},
		{{{"DSHOT_TEL_CFG", 202}}, {"dshot telemetry /dev/ttyS4"}, {}},
		// FrSky telemetry comes before MAVLink and takes TELEM 1 from it.
		{{{"TEL_FRSKY_CONFIG", 101}}, {"frsky_telemetry start -d /dev/ttyS2"}, {"mavlink start"}},
		// An unknown port value gives no device.
		{{{"MAV_0_CONFIG", 103}}, {}, {"mavlink start"}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.params[0].first) + " " + std::to_string(c.params[0].second));
		TearDown();
		SetUp();

		for (const auto &p : c.params) {
			fake_board::store(p.first, p.second);
		}

		const Boot b = boot();
		expect_in_order(b, c.calls);

		for (const std::string &a : c.absent) {
			EXPECT_FALSE(b.called_prefix(a)) << a << "\n" << b.dump();
		}

		// At most one rather than exactly one, because some cases take this port from MAVLink.
		EXPECT_LE(b.count_prefix("mavlink start -d /dev/ttyS2"), 1);
		expect_clean_errors(b);
	}
}

// SD card handling: mount, format on request or when unmountable, crash record.
TEST_F(BootTest, SdCard)
{
	// The card's state and the answers of the fake services, followed by the outcome. `mounts`
	// holds the results of successive mount attempts, and an empty list lets them succeed. A
	// hardfault_check of 0 means a crash record was found. `available` says whether the card is
	// usable in the end.
	struct Case {
		const char *name;
		bool marker;
		std::vector<int> mounts;
		int mkfatfs;
		int hardfault_check;
		std::vector<std::string> services;    // in this order
		std::vector<std::string> texts;
		bool available;
		int tune;
	};

	// In "unmountable" the first mount returns -5, so the card is formatted, and the second
	// returns 0, so it is available and tune 14 plays. With -5 twice it stays unavailable and the
	// tune is 15. An undisturbed boot plays 1, a crash record 2.
	const Case cases[] = {
		{"mounts", false, {}, 0, 1, {"mount vfat /dev/mmcsd0 /fs/microsd"}, {}, true, 1},
		{"format requested", true, {}, 0, 1,
			{"mount vfat /dev/mmcsd0 /fs/microsd", "umount /fs/microsd", "mkfatfs 32 /dev/mmcsd0", "mount vfat /dev/mmcsd0 /fs/microsd"},
			{"INFO [init] format /dev/mmcsd0 requested (/fs/microsd/.format)", "INFO [init] formatting /dev/mmcsd0",
			 "INFO [init] card formatted"}, true, 14},
		{"unmountable", false, {-5, 0}, 0, 1,
			{"mount vfat /dev/mmcsd0 /fs/microsd", "mkfatfs 32 /dev/mmcsd0", "mount vfat /dev/mmcsd0 /fs/microsd"},
			{"INFO [init] formatting /dev/mmcsd0", "INFO [init] card formatted"}, true, 14},
		{"format fails", false, {-5}, -5, 1, {"mount vfat /dev/mmcsd0 /fs/microsd", "mkfatfs 32 /dev/mmcsd0"},
			{"ERROR [init] format failed"}, false, 15},
		{"mount fails after format", false, {-5, -5}, 0, 1,
			{"mount vfat /dev/mmcsd0 /fs/microsd", "mkfatfs 32 /dev/mmcsd0", "mount vfat /dev/mmcsd0 /fs/microsd"},
			{"ERROR [init] card mount failed"}, false, 15},
		{"crash record", false, {}, 0, 0, {"mount vfat /dev/mmcsd0 /fs/microsd"}, {}, true, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		insert_card();

		if (c.marker) {
			// The file is empty; its presence alone requests the format.
			write(card(".format"), "");
		}

		services.mount_results = c.mounts;
		services.results["mkfatfs"] = c.mkfatfs;
		// Replaces the status 1 that SetUp() chose for the same line.
		fake_board::set_result("hardfault_log check", c.hardfault_check);
		const Boot b = boot();

		// Compares the full list, so an additional mount or format fails the case as well.
		EXPECT_EQ(services.calls, c.services);

		for (const std::string &t : c.texts) {
			expect_text(b, t);
		}

		// A marker that survived would have the card formatted again at the next boot.
		EXPECT_FALSE(fs::exists(card(".format")));
		EXPECT_EQ(b.called("param select /fs/microsd/params"), c.available);
		EXPECT_EQ(b.called("param select-backup /fs/microsd/parameters_backup.bson"), c.available);
		EXPECT_EQ(b.called("hardfault_log check"), c.available);
		// Committing and resetting need both a usable card and a record, so "crash record" is the
		// one case here that expects them.
		EXPECT_EQ(b.called("hardfault_log commit"), c.available && c.hardfault_check == 0);
		EXPECT_EQ(b.called("hardfault_log reset"), c.available && c.hardfault_check == 0);
		EXPECT_TRUE(b.called("tune_control play -t " + std::to_string(c.tune))) << b.dump();
		// The cases with failing mounts or formats print these errors; what follows the prefix is
		// left open.
		expect_clean_errors(b, {"nsh: mount: /fs/microsd: ", "nsh: mkfatfs: /dev/mmcsd0: "});
	}
}

// A card's rc.txt replaces the boot from the parameters on; clean-up and
// the end of the boot still follow.
TEST_F(BootTest, CardBootScriptReplacesTheBoot)
{
	insert_card();
	write(card("etc/rc.txt"), "echo \"custom boot sequence\"\nrc_update start\n");
	const Boot b = boot();

	expect_text(b, "custom boot sequence");
	// A prefix, so neither the import of the stored parameters nor one from a file may happen.
	EXPECT_FALSE(b.called_prefix("param import"));
	EXPECT_FALSE(b.called_prefix("commander"));
	// The check comes from the part before the card's script, the last call from the part after
	// it.
	expect_in_order(b, {"hardfault_log check", "rc_update start", "mavlink boot_complete"});
	EXPECT_EQ(b.calls.back(), "mavlink boot_complete");
	expect_clean_errors(b);
}

// Card scripts that run within the boot, at their places.
TEST_F(BootTest, CardConfigAndExtras)
{
	insert_card();
	write(card("etc/config.txt"), "param set-default SDLOG_MODE 2\n");
	write(card("etc/extras.txt"), "param set-default SDLOG_MODE 1\n");
	const Boot b = boot();

	expect_text(b, "Custom: /fs/microsd/etc/config.txt");
	expect_text(b, "Addons script: /fs/microsd/etc/extras.txt");
	// The two values tell the scripts apart: 2 from config.txt comes before rc_update, 1 from
	// extras.txt after navigator. The logger's -e belongs to mode 1, so the later default was in
	// force when it started; mode 2 would have given -f.
	expect_in_order(b, {"dataman start", "param set-default SDLOG_MODE 2", "rc_update start", "navigator start",
			    "param set-default SDLOG_MODE 1", "logger start -b 8 -t -e"});
	expect_clean_errors(b);
}

// A failed parameter import keeps evidence on the card and falls back to
// the backup file.
TEST_F(BootTest, ParameterImportFallsBackToTheBackup)
{
	insert_card();
	write(card("params"), "old parameters");
	write(card("parameters_backup.bson"), "backup parameters");
	// The plain import fails with 1, while an import from a named file succeeds.
	fake_board::set_import_result(1, 0);
	const Boot b = boot();

	expect_text(b, "ERROR [init] param import failed");
	expect_text(b, "[init] importing from parameter backup");
	expect_in_order(b, {"param import", "param import /fs/microsd/parameters_backup.bson", "param status",
			    "param select-backup /fs/microsd/parameters_backup.bson"});
	// The file that was in use is kept under another name, and its place is taken by a copy of the
	// backup.
	EXPECT_EQ(read(card("param_import_fail.bson")), "old parameters");
	EXPECT_EQ(read(card("params")), "backup parameters");
	// This is the console text that SetUp() put into the ring.
	EXPECT_EQ(read(card("param_import_fail.txt")), "boot messages\n");
	EXPECT_TRUE(b.called("tune_control play -t 2"));
	expect_clean_errors(b);
}

// A request in SYS_AUTOCONFIG makes the boot reset the parameters before any defaults are set. Of
// the two stored values, CAL_ACC0_ID matches the kept pattern CAL_* and survives as 1234, while
// MC_ROLLRATE_P matches none and loses its 0.3.
TEST_F(BootTest, AutoconfigResetsToTheAirframeDefaults)
{
	fake_board::store("SYS_AUTOCONFIG", 1);
	fake_board::store("MC_ROLLRATE_P", 0.3);
	fake_board::store("CAL_ACC0_ID", 1234);
	const Boot b = boot();

	expect_in_order(b, {"param reset_all SYS_AUTOSTART RC* CAL_* COM_FLTMODE* LND_FLIGHT* TC_* COM_FLIGHT*",
			    "param set-default SENS_IMU_MODE 1"});
	// The request is used up, so the next boot does not reset again.
	EXPECT_EQ(fake_board::find("SYS_AUTOCONFIG")->value, 0);
	EXPECT_FALSE(fake_board::find("MC_ROLLRATE_P")->changed);
	EXPECT_EQ(fake_board::find("CAL_ACC0_ID")->value, 1234);
	expect_clean_errors(b);
}

// Options that change single steps of the boot.
TEST_F(BootTest, BootOptions)
{
	// `params` are stored and `results` chosen before the boot. `calls` must appear in order,
	// `absent` lists prefixes that must not, and `text` is an expected console line.
	struct Case {
		const char *name;
		std::vector<std::pair<const char *, double>> params;
		std::vector<std::pair<const char *, int>> results;
		std::vector<std::string> calls;
		std::vector<std::string> absent;
		const char *text;
	};

	// The magnetometer case shows what `results` is for: its first start answers 1, so the scripts
	// try again with -a 0x1c. Unlisted calls answer 0 and need no entry.
	const Case cases[] = {
		{"hardware in the loop", {{"SYS_HITL", 1}}, {},
			{"rc_update start", "sensors start -h", "commander start -h", "param set GPS_1_CONFIG 0", "control_allocator start"},
			{"board_adc", "bmi270", "lis3mdl", "battery_status", "pwm_out", "dshot start", "gps start"}, ""},
		{"magnetometer at the other address", {}, {{"lis3mdl -X -q start", 1}},
			{"lis3mdl -X -q start", "lis3mdl -X -q -a 0x1c start", "battery_status start"}, {}, ""},
		{"no external bus probe", {{"SENS_EXT_I2C_PRB", 0}}, {}, {"lis3mdl -s start", "battery_status start"},
			{"lis3mdl -X"}, ""},
		{"external battery", {{"BAT1_SOURCE", 1}}, {}, {"sensors start"}, {"battery_status"}, ""},
		{"mission store in RAM", {{"SYS_DM_BACKEND", 1}}, {}, {"dataman start -r"}, {"dataman start\x01"}, ""},
		{"no mission store", {{"SYS_DM_BACKEND", -1}}, {}, {"rc_update start"}, {"dataman"}, ""},
		{"estimators 1", {{"SYS_MC_EST_GROUP", 1}}, {},
			{"attitude_estimator_q start", "local_position_estimator start", "control_allocator start"}, {"ekf2"},
			"WARN [init] Estimator LPE unsupported, EKF2 recommended."},
		{"estimators 2", {{"SYS_MC_EST_GROUP", 2}}, {},
			{"param set SYS_MC_EST_GROUP 2", "ekf2 start", "control_allocator start"}, {"attitude_estimator_q"}, ""},
		{"log from boot", {{"SDLOG_MODE", 1}}, {}, {"logger start -b 8 -t -e"}, {}, ""},
		{"log until shutdown", {{"SDLOG_MODE", 2}}, {}, {"logger start -b 8 -t -f"}, {}, ""},
		{"log by switch", {{"SDLOG_MODE", 3}}, {}, {"logger start -b 8 -t -x"}, {}, ""},
		{"log from arming", {{"SDLOG_MODE", 4}}, {}, {"logger start -b 8 -t -a"}, {}, ""},
		{"no logging", {{"SDLOG_MODE", -1}}, {}, {"navigator start"}, {"logger"}, ""},
		{"temperature calibration", {{"SYS_CAL_GYRO", 1}, {"SYS_CAL_BARO", 1}}, {},
			{"navigator start", "param set SYS_CAL_GYRO 0", "param set SYS_CAL_BARO 0",
			 "temperature_compensation calibrate -g -b", "logger start -b 8 -t"}, {"param set SYS_CAL_ACCEL"}, ""},
		{"silent buzzer", {{"CBRK_BUZZER", 703126}}, {}, {"navigator start"}, {"tune_control"}, ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();

		for (const auto &p : c.params) {
			fake_board::store(p.first, p.second);
		}

		for (const auto &r : c.results) {
			fake_board::set_result(r.first, r.second);
		}

		const Boot b = boot();
		expect_in_order(b, c.calls);

		for (const std::string &a : c.absent) {
			// Needed for "dataman start": as a prefix it would also match "dataman start -r", the
			// very call that case expects.
			const size_t mark = a.find('\x01');   // "\x01": the whole line, not a prefix

			if (mark != std::string::npos) {
				EXPECT_FALSE(b.called(a.substr(0, mark))) << a.substr(0, mark) << "\n" << b.dump();

			} else {
				EXPECT_FALSE(b.called_prefix(a)) << a << "\n" << b.dump();
			}
		}

		if (c.text[0] != '\0') {
			expect_text(b, c.text);
		}

		EXPECT_EQ(b.calls.back(), "mavlink boot_complete");
		expect_clean_errors(b);
	}
}

// Every airframe of the table boots: its script runs without a parameter
// error and the applications of its class start.
TEST_F(BootTest, EveryAirframeBoots)
{
	const std::vector<romfs::Script> scripts = romfs::read_scripts(romfs::staged_rom());
	const romfs::Script *autostart = nullptr;

	for (const auto &s : scripts) {
		// Points into `scripts`, which therefore has to stay alive and unchanged for the whole
		// test.
		autostart = s.path == "init.d/rc.autostart" ? &s : autostart;
	}

	ASSERT_NE(autostart, nullptr);
	std::vector<long> duplicates;
	const auto table = romfs::airframe_table(*autostart, duplicates);
	// Equals the sum of the class counts expected at the end: 31 + 8 + 7 + 3 + 3 + 1.
	ASSERT_EQ(table.size(), 53u);

	// The land detector's argument shows the class of a vehicle. Rovers and underwater vehicles
	// share one, so they need a second mark below.
	const std::map<std::string, std::string> detector = {
		{"mc", "land_detector start multicopter"}, {"vtol", "land_detector start vtol"},
		{"fw", "land_detector start fixedwing"}, {"rover", "land_detector start rover"},
		{"uuv", "land_detector start rover"}, {"airship", "land_detector start airship"},
	};
	std::map<std::string, int> seen;

	for (const auto &e : table) {
		SCOPED_TRACE(e.second);
		TearDown();
		SetUp();
		fake_board::store("SYS_AUTOSTART", static_cast<double>(e.first));
		const Boot b = boot();

		expect_text(b, "Loading airframe: /etc/init.d/airframes/" + e.second);
		expect_clean_errors(b);
		EXPECT_EQ(b.calls.back(), "mavlink boot_complete");
		// The id must survive the boot; an id the scripts cannot match would have been set to 0.
		EXPECT_EQ(fake_board::find("SYS_AUTOSTART")->value, e.first);
		EXPECT_EQ(b.count_prefix("control_allocator start"), 1);

		std::string kind;

		for (const auto &d : detector) {
			if (b.called(d.second)) {
				// The map is sorted by key, so for the shared line "rover" is met first and "uuv"
				// afterwards decides: with MAV_TYPE 12 the kind becomes "uuv", otherwise it is
				// "rover" again.
				kind = d.first == "uuv" ? (b.called("param set-default MAV_TYPE 12") ? "uuv" : "rover") : d.first;
			}
		}

		EXPECT_FALSE(kind.empty()) << b.dump();
		seen[kind]++;

		// Read after the boot, so that a value set by the airframe's own script counts. In this
		// mode the sensors start with -h and the PWM outputs stay off.
		const bool hil = fake_board::find("SYS_HITL")->value > 0;
		EXPECT_EQ(b.called("sensors start -h"), hil);
		EXPECT_EQ(b.called("pwm_out start"), !hil);
	}

	const std::map<std::string, int> expected = {
		{"mc", 31}, {"vtol", 8}, {"fw", 7}, {"rover", 3}, {"uuv", 3}, {"airship", 1},
	};
	// Comparing whole maps also catches a class that is missing or was not expected.
	EXPECT_EQ(seen, expected);
}

} // namespace
