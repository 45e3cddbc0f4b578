#pragma once

// Event reports: compact records identified by a 32-bit id with up to 25
// bytes of arguments, published on the event topic and sent reliably to the
// ground station, which turns them into texts from its own description of
// the ids. Every event gets the next sequence number (1 for the first,
// wrapping after 65535 to 0), so receivers can detect lost events.
//
// Usable from any task or work queue, not from an interrupt (the first event
// advertises the topic, and sending takes a mutex).
//
//	events::send(32233829, {events::LogLevel::Critical, events::LogLevelInternal::Critical},
//		     "Accel {1} clipping, not safe to fly!", accel_index);
//
// The arguments are packed in order, little-endian and without padding, each
// with the size of its own type: pass typed values (uint8_t, int16_t, float,
// ...), not bare literals, whose types are int and double.

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <type_traits>

#include <uORB/topics/event.h>

namespace events
{

// Level of an event for the ground station (external) and for the flight log (internal).
enum class LogLevel : uint8_t {
	Emergency = 0,
	Alert = 1,
	Critical = 2,
	Error = 3,
	Warning = 4,
	Notice = 5,
	Info = 6,
	Debug = 7,
	Protocol = 8,
	Disabled = 9,
};

enum class LogLevelInternal : uint8_t {
	Emergency = 0,
	Alert = 1,
	Critical = 2,
	Error = 3,
	Warning = 4,
	Notice = 5,
	Info = 6,
	Debug = 7,
	Protocol = 8,
	Disabled = 9,
};

struct LogLevels {
	constexpr LogLevels(LogLevel external_level, LogLevelInternal internal_level) :
		external(external_level), internal(internal_level) {}

	// The same level for both.
	constexpr explicit LogLevels(LogLevel level) :
		external(level), internal(static_cast<LogLevelInternal>(level)) {}

	// The record's byte: external level in the low 4 bits, internal in the high 4.
	constexpr uint8_t packed() const
	{
		return static_cast<uint8_t>(static_cast<uint8_t>(external) + 16u * static_cast<uint8_t>(internal));
	}

	LogLevel external;
	LogLevelInternal internal;
};

// Stamps the record with the current time and the next sequence number and
// publishes it (the first event advertises the topic, queue length 16).
void send(event_s &event);

namespace detail
{

template<size_t N>
struct UnsignedOfSize;
template<> struct UnsignedOfSize<1> { using type = uint8_t; };
template<> struct UnsignedOfSize<2> { using type = uint16_t; };
template<> struct UnsignedOfSize<4> { using type = uint32_t; };
template<> struct UnsignedOfSize<8> { using type = uint64_t; };

template<typename... Args>
constexpr size_t argumentsSize()
{
	return (static_cast<size_t>(0) + ... + sizeof(Args));
}

// Appends one argument at `pos`, least significant byte first.
template<typename T>
void pack(uint8_t *buffer, size_t &pos, T value)
{
	static_assert(std::is_arithmetic<T>::value || std::is_enum<T>::value,
		      "event arguments are numbers, booleans or enumerations");
	using Bits = typename UnsignedOfSize<sizeof(T)>::type;
	Bits bits;
	memcpy(&bits, &value, sizeof(T));

	for (size_t i = 0; i < sizeof(T); i++) {
		buffer[pos + i] = static_cast<uint8_t>(bits >> (8u * i));
	}

	pos += sizeof(T);
}

} // namespace detail

// Sends event `id` with its levels and arguments. The message is the event's
// text for the ground station's description; it is not transmitted.
template<typename... Args>
void send(uint32_t id, const LogLevels &log_levels, const char *message, Args... args)
{
	static_assert(detail::argumentsSize<Args...>() <= sizeof(event_s::arguments), "too many event arguments");
	(void)message;

	event_s event;
	memset(&event, 0, sizeof(event));
	event.id = id;
	event.log_levels = log_levels.packed();
	size_t pos = 0;
	(detail::pack(event.arguments, pos, args), ...);
	(void)pos;
	send(event);
}

} // namespace events
