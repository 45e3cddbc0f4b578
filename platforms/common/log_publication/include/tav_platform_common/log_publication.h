#pragma once

// Publication of module log lines on the log_message topic, so that the
// flight logger records what the modules print.
//
// Once initialised, every module line that tav_log_modulename prints is also
// published as a log_message record: the text "[module] message" (at most
// 126 characters), the time of the call and the level as a syslog severity
// (DEBUG 7, INFO 6, WARN 4, ERROR 3, PANIC 0). Raw lines are never published,
// and lines logged before initialisation are printed only.

#ifdef __cplusplus
extern "C" {
#endif

// Advertises log_message (queue length 4) with a first record "initialized
// uORB logging" at info severity and starts publishing module lines. Called
// once by the platform initialisation after the message bus is started;
// later calls do nothing. If the bus refuses the advertisement, lines stay
// console-only.
void tav_log_initialize(void);

#ifdef __cplusplus
}
#endif
