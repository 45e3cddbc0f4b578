// The SD card's capacity and use.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <tav_platform_common/posix.h>

#include <math.h>
#include <sys/statfs.h>

// Asks the file system at ROOT for its block counts and reports them as one storage device. Both
// the periodic path and an accepted request end in send(), which queries the card anew each time.
// A message goes out even without a card, and then says that the storage is empty.
class MavlinkStreamStorageInformation : public MavlinkStreamOf<MavlinkStreamStorageInformation>
{
public:
	static constexpr const char *NAME = "STORAGE_INFORMATION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_STORAGE_INFORMATION;
	static constexpr const char *ROOT = "/fs/microsd";
	unsigned get_size() override { return MAVLINK_MSG_ID_STORAGE_INFORMATION_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES; }

	// param2 is the storage id: 0 (all) or 1 (the SD card) answer, any other id sends nothing.
	bool request_message(float param2, float, float, float, float, float) override
	{
		// NaN and infinity become -1 and are refused, which also keeps them out of lroundf().
		// Rounding takes 0.6 as 1, while 1.5 becomes 2 and is refused.
		const long storage_id = isfinite(param2) ? lroundf(param2) : -1;
		return storage_id >= 0 && storage_id <= 1 && send();
	}

	// Capacities in MiB; a file system that answers with no size reads as no storage.
	static mavlink_storage_information_t content(const struct statfs *fs, hrt_abstime now)
	{
		mavlink_storage_information_t msg{};
		msg.time_boot_ms = mavlink_fields::time_boot_ms(now);
		msg.storage_id = 1;
		const uint64_t block = fs != nullptr ? (uint64_t)fs->f_bsize : 0;
		// Widened before multiplying, since a card's size can exceed 32 bits: 1048576 blocks of
		// 32768 bytes are 34359738368 bytes.
		const uint64_t total = fs != nullptr ? (uint64_t)fs->f_blocks * block : 0;

		// Also covers a null fs, so the code past this return may dereference it.
		if (total == 0) {
			msg.storage_count = 0;
			msg.status = STORAGE_STATUS_EMPTY;
			return msg;
		}

		const uint64_t available = (uint64_t)fs->f_bavail * block;
		// Based on all free blocks, whereas available counts those open to ordinary users. With
		// 1000 blocks, 400 free and 350 available, 600 are used and the 50 reserved ones appear in
		// neither figure.
		const uint64_t used = total - (uint64_t)fs->f_bfree * block;
		constexpr float MIB = 1024.0f * 1024.0f;
		msg.storage_count = 1;
		msg.status = STORAGE_STATUS_READY;
		msg.total_capacity = (float)total / MIB;
		msg.available_capacity = (float)available / MIB;
		msg.used_capacity = (float)used / MIB;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamStorageInformation>;
	explicit MavlinkStreamStorageInformation(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		struct statfs fs {};
		// A failed call passes a null pointer to content(), so the zeroed struct is not taken for
		// an answer.
		const bool mounted = tav_statfs(ROOT, &fs) == 0;
		const mavlink_storage_information_t msg = content(mounted ? &fs : nullptr, hrt_absolute_time());
		mavlink_msg_storage_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
