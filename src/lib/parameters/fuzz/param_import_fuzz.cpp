// Parameter files through the import (BSON decoder and the store), as
// `param import FILE` reads them. The store is reset before each input.

#include "param_documents.h"

#include <drivers/drv_hrt.h>
#include <parameters/param.h>

#include <emulation/chip/tim3.h>
#include <tav_test/fake_os.h>

#include <sys/mman.h>
#include <unistd.h>

namespace
{

int g_file = -1;   // holds the input

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, param_fuzz::documents);
	fake_os::reset(0);
	fake_os::instant_sleeps(true);   // the import's retry pauses
	emu::tim3_reset();
	emu::tim3_attach();
	hrt_init();
	param_init();
	g_file = memfd_create("param_import_fuzz", 0);
	tav_fuzz::check(g_file >= 0, "memfd_create");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tav_fuzz::check(ftruncate(g_file, 0) == 0 && pwrite(g_file, data, size, 0) == static_cast<ssize_t>(size)
			&& lseek(g_file, 0, SEEK_SET) == 0, "writing the input file");
	param_reset_all();
	param_import(g_file);
	return 0;
}
