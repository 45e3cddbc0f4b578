// Poll records of the emulation's own endpoints.
#include <emulation/vfs/fs.h>

#include <emulation/os/sync.h>

#include <algorithm>
#include <semaphore.h>

namespace emu
{
namespace vfs
{

// Records the requested events, plus error and hang-up even when not asked for, and posts the
// poller's semaphore if anything matched. A PollSet repeats this for each record added to it,
// holding bare pointers that must be removed before they die.
void notify_one_locked(tav_pollfd_struct_t *fds, tav_pollevent_t events)
{
	tav_pollevent_t got = (fds->events & events) | (events & (TAV_POLLERR | TAV_POLLHUP));

	if (got) {
		fds->revents |= got;

		if (fds->sem) {
			sync::sem_post_locked((sem_t *)fds->sem);
		}
	}
}

void PollSet::add(tav_pollfd_struct_t *fds)
{
	_fds.push_back(fds);
}

void PollSet::remove(tav_pollfd_struct_t *fds)
{
	_fds.erase(std::remove(_fds.begin(), _fds.end(), fds), _fds.end());
}

void PollSet::notify_locked(tav_pollevent_t events)
{
	for (tav_pollfd_struct_t *fds : _fds) {
		notify_one_locked(fds, events);
	}
}

} // namespace vfs
} // namespace emu
