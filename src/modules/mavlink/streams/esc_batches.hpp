// ESC telemetry goes out in messages of four ESCs each: the batches of a record.
#pragma once

#include <uORB/topics/esc_status.h>

namespace esc_batches
{

constexpr unsigned PER_MESSAGE = 4;

// Reporting ESCs of the record, at most the record's capacity.
inline unsigned esc_count(const esc_status_s &status)
{
	return status.esc_count < esc_status_s::CONNECTED_ESC_MAX ? status.esc_count : esc_status_s::CONNECTED_ESC_MAX;
}

// ceil(count / 4): batch b carries ESCs 4b..4b+3.
inline unsigned count(const esc_status_s &status)
{
	return (esc_count(status) + PER_MESSAGE - 1) / PER_MESSAGE;
}

} // namespace esc_batches
