#pragma once

// A board booted in the test process, in a fresh instance directory that
// goes with it: its ROM file system is the staged one or holds one start-up
// script, its instance.conf what the test gives; it boots on the simulated
// clock and is shut down and removed when the object ends.
//	tav_test::BoardInstance _board{"crashdump"};
//	ASSERT_TRUE(_board.write_script("echo up\n"));
//	ASSERT_EQ(_board.boot(false), 0);

#include <emulation/board.h>
#include <emulation/clock.h>
#include <tav_test/temp_dir.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tav_test
{

// Writes a ROM file system at `romfs` whose start-up script is `script`;
// false if it cannot be written.
inline bool write_romfs(const std::string &romfs, const std::string &script)
{
	std::error_code ec;
	std::filesystem::create_directories(romfs + "/init.d", ec);
	std::ofstream rcs(romfs + "/init.d/rcS");
	rcs << script;
	rcs.close();
	return !ec && rcs.good();
}

// A ROM file system whose start-up script only echoes "rcS done", so that a
// booted board starts no module.
inline bool write_bare_romfs(const std::string &romfs)
{
	return write_romfs(romfs, "echo rcS done\n");
}

class BoardInstance
{
public:
	// Makes /tmp/<name>_XXXXXX (dir() is empty if that fails).
	explicit BoardInstance(const std::string &name) : _tmp(name), _dir(_tmp.path()) {}

	// Shut down before the folder goes.
	~BoardInstance() { shutdown(); }

	BoardInstance(const BoardInstance &) = delete;
	BoardInstance &operator=(const BoardInstance &) = delete;

	const std::string &dir() const { return _dir; }
	std::string romfs() const { return _dir + "/romfs"; }

	bool write_script(const std::string &script) const { return !_dir.empty() && write_romfs(romfs(), script); }
	bool write_conf(const std::string &conf) const
	{
		std::ofstream out(_dir + "/instance.conf");
		out << conf;
		out.close();
		return !_dir.empty() && out.good();
	}

	// Boots (with or without the application's start) on the simulated
	// clock and waits until its tasks settle; on the real clock (benchmarks
	// only) it returns once booted. board_boot's result.
	int boot(bool app_init, emu::BoardOptions::Clock clock = emu::BoardOptions::Clock::Simulated)
	{
		emu::BoardOptions o;
		o.instance_dir = _dir;

		// Without a script of its own the board runs the staged ROM file system.
		if (std::filesystem::exists(romfs())) {
			o.romfs_dir = romfs();
		}

		o.clock = clock;
		o.app_init = app_init;
		const int r = emu::board_boot(o);
		_booted = true;   // a failed boot is shut down too, for what it started

		if (r == 0 && clock == emu::BoardOptions::Clock::Simulated) {
			emu::clock_settle();
		}

		return r;
	}

	// Ends the boot, if one was made (the directory stays until the end).
	void shutdown()
	{
		if (_booted) {
			emu::board_shutdown();
			_booted = false;
		}
	}

private:
	TempDir _tmp;
	const std::string &_dir;
	bool _booted{false};
};

} // namespace tav_test
