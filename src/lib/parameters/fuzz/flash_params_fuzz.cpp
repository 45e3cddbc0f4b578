// The parameter sector as the board reads it at boot: the input is the
// sector's image (the rest of it erased), the store scans it and loads the
// newest entry into the parameters. Whatever was loaded must then survive a
// save and a second load unchanged, and an entry handed out lies within the
// sector.

#include "param_documents.h"

#include <drivers/drv_hrt.h>
#include <parameters/flashparams/flashparams.h>
#include <parameters/param.h>

#include <emulation/chip/flash.h>
#include <emulation/chip/tim3.h>
#include <tav_arch/progmem.h>
#include <tav_test/fake_os.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdlib.h>

namespace
{

using param_fuzz::Bytes;
using tav_fuzz::check;

constexpr uint32_t BASE = emu::FLASH_PARAM_BASE;
constexpr uint32_t SECTOR = emu::FLASH_PARAM_SIZE;
const sector_descriptor_t sector_map[] = {{1, SECTOR, BASE}, {0, 0, 0}};

char g_dir[] = "/dev/shm/flash_params_fuzz_XXXXXX";   // in memory: the image is a mapped file

void stop_flash()
{
	emu::flash_close();
	std::filesystem::remove_all(g_dir);
}

void start_flash()
{
	check(mkdtemp(g_dir) != nullptr, "mkdtemp");
	check(emu::flash_open(g_dir) == 0, "opening the flash model");
	atexit(stop_flash);
}

// Every value of the store, as bytes.
Bytes snapshot()
{
	Bytes all;

	for (unsigned i = 0; i < param_count(); i++) {
		const param_t p = param_for_index(i);
		uint8_t v[4] = {};
		param_get(p, v);
		all.insert(all.end(), v, v + sizeof(v));
	}

	return all;
}

// Sector images holding the documents as entries the store wrote itself;
// the last with every document in turn, the older versions retired.
std::vector<Bytes> make_seeds()
{
	start_flash();
	std::vector<Bytes> seeds;
	const std::vector<Bytes> documents = param_fuzz::documents();

	for (size_t k = 0; k <= documents.size(); k++) {
		check(parameter_flashfs_init(sector_map, nullptr, 0) == 0 && parameter_flashfs_erase() == 0, "erasing");

		for (size_t d = (k < documents.size() ? k : 0); d < (k < documents.size() ? k + 1 : documents.size()); d++) {
			uint8_t *buffer = nullptr;
			size_t size = documents[d].size();
			check(parameter_flashfs_alloc(parameters_token, &buffer, &size) == 0, "allocating an entry");
			memcpy(buffer, documents[d].data(), documents[d].size());
			check(parameter_flashfs_write(parameters_token, buffer, documents[d].size()) ==
			      static_cast<int>(documents[d].size()), "writing an entry");
			parameter_flashfs_free();
		}

		// The erased end is left out: the harness erases the sector first.
		const uint8_t *w = emu::flash_window();
		size_t used = SECTOR;

		while (used > 0 && w[used - 1] == 0xFF) {
			used--;
		}

		seeds.emplace_back(w, w + used);
	}

	return seeds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fake_os::reset(0);
	emu::tim3_reset();
	emu::tim3_attach();
	hrt_init();
	param_init();
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	start_flash();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	check(up_progmem_eraseblock(1) == static_cast<ssize_t>(SECTOR), "erasing the sector");
	const size_t n = std::min<size_t>(size, SECTOR);
	check(n == 0 || up_progmem_write(BASE, data, n) == static_cast<ssize_t>(n), "programming the image");

	// Boot: the store takes the sector, then `param load` reads the entry.
	parameter_flashfs_init(sector_map, nullptr, 0);
	uint8_t *entry = nullptr;
	size_t entry_size = 0;

	if (parameter_flashfs_read(parameters_token, &entry, &entry_size) >= 0) {
		check(entry >= emu::flash_window() && entry + entry_size <= emu::flash_window() + SECTOR,
		      "flashfs: an entry outside the sector");
	}

	flash_param_load();
	const Bytes loaded = snapshot();

	// What was loaded is stored again and comes back the same.
	check(flash_param_save(nullptr) == 0, "flashparams: the loaded values cannot be saved");
	check(flash_param_load() == 0, "flashparams: the saved values cannot be loaded");
	check(snapshot() == loaded, "flashparams: values changed through a save and a load");
	return 0;
}
