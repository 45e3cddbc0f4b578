#pragma once

// The work-queue manager: a task that creates each queue's thread on first
// use, and the lookups that pick a queue for a bus device, a serial port or
// an inertial sensor instance.

#include "WorkQueueConfigs.hpp"

#include <stdint.h>

namespace tav
{

class WorkQueue;
class WorkItem;

// Starts the manager task "wq:manager" once; 0 when it runs, -1 when it was
// running already, a negative errno when the task could not be started.
int WorkQueueManagerStart();

// The running queue of the configuration, created (and waited for, up to
// 10 s) when there is none; null when the manager is not running or the
// queue could not be created.
WorkQueue *WorkQueueFindOrCreate(const wq_config_t &new_wq);

// Attaches the item to the running queue of the configuration, creating the
// queue when needed. A queue whose last item has just left refuses new items
// until its thread has ended; then a fresh one is made. Null on failure.
WorkQueue *WorkQueueAttach(const wq_config_t &config, WorkItem *item);

// The queue of a bus device: SPI bus n on SPIn, I2C bus n on I2Cn, any other
// device on hp_default.
const wq_config_t &device_bus_to_wq(uint32_t device_id);

// The queue of a serial port: the first of ttyS0..ttyS9, ttyACM0 found in
// the path, else (or for null) ttyUnknown.
const wq_config_t &serial_port_to_wq(const char *device);

// The queue of an inertial sensor instance: INS0..INS3 (INS0 for others).
const wq_config_t &ins_instance_to_wq(uint8_t instance);

} // namespace tav
