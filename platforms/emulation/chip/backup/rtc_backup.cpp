// RTC backup registers and the backup-domain write gate of the PWR block.
#include <emulation/os/host.h>

#include <cerrno>
#include <cstring>
#include <emulation/registers.h>
#include <emulation/rtc_backup.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace emu
{
namespace backup
{
namespace
{
// The lock and the path are allocated and not destroyed, so they remain usable while other static
// objects are torn down.
HostMutex &g_lock = *new HostMutex(false);
uint32_t g_regs[STM32_RTC_BKP_COUNT];
uint32_t g_pwr_cr = 0;
uint32_t g_pwr_csr = 0;
std::string &g_path = *new std::string();
bool g_registered = false;

class BackupRegisters : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		HostLock l(g_lock);
		// The modulo keeps the index inside the array for whatever offset arrives.
		return g_regs[(offset / 4) % STM32_RTC_BKP_COUNT];
	}

	void write(uint32_t offset, uint32_t value) override
	{
		HostLock l(g_lock);

		// As on the chip: without backup-domain access the write is lost.
		if (g_pwr_cr & PWR_CR_DBP) {
			g_regs[(offset / 4) % STM32_RTC_BKP_COUNT] = value;
		}
	}
};

class Pwr : public Peripheral
{
public:
	uint32_t read(uint32_t offset) override
	{
		HostLock l(g_lock);
		// CR is at offset 0 and CSR at 4; other offsets read as 0 and ignore writes.
		return offset == 0 ? g_pwr_cr : offset == 4 ? g_pwr_csr : 0;
	}

	void write(uint32_t offset, uint32_t value) override
	{
		HostLock l(g_lock);

		if (offset == 0) {
			g_pwr_cr = value;

		} else if (offset == 4) {
			g_pwr_csr = value;
		}
	}
};

BackupRegisters g_backup_model;
Pwr g_pwr_model;
} // namespace

// Models a boot: PWR starts cleared, so register writes to the backup words are lost until
// software sets DBP again.
void load(const char *instance_dir)
{
	HostLock l(g_lock);
	memset(g_regs, 0, sizeof(g_regs));
	g_pwr_cr = g_pwr_csr = 0;
	g_path = std::string(instance_dir) + "/rtc_backup.bin";
	int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

	if (fd >= 0) {
		ssize_t n = ::read(fd, g_regs, sizeof(g_regs));

		// A short or failed read may have filled part of the array; it is zeroed so that no
		// partial image is used.
		if (n != (ssize_t)sizeof(g_regs)) {
			memset(g_regs, 0, sizeof(g_regs));
		}

		::close(fd);
	}

	// load() may run again for another directory, but the models are registered only once.
	if (!g_registered) {
		g_registered = true;
		register_peripheral(STM32_RTC_BKP0R, STM32_RTC_BKP_COUNT * 4, &g_backup_model);
		register_peripheral(STM32_PWR_BASE, 0x400, &g_pwr_model);
	}
}

void flush()
{
	HostLock l(g_lock);

	// Until load() has set a path there is no file to write.
	if (g_path.empty()) {
		return;
	}

	int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);

	if (fd < 0) {
		emu_log("emulation: cannot write %s: %s", g_path.c_str(), strerror(errno));
		return;
	}

	ssize_t n = ::write(fd, g_regs, sizeof(g_regs));
	(void)n;
	::fsync(fd);
	::close(fd);
}

uint32_t read(int index)
{
	HostLock l(g_lock);
	// Unlike the register model, an index out of range is not wrapped: it reads 0 here and is
	// ignored by write().
	return index >= 0 && index < STM32_RTC_BKP_COUNT ? g_regs[index] : 0;
}

void write(int index, uint32_t value)
{
	HostLock l(g_lock);

	if (index >= 0 && index < STM32_RTC_BKP_COUNT) {
		g_regs[index] = value;
	}
}
} // namespace backup
} // namespace emu
