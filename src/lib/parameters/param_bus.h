#pragma once

/**
 * @file param_bus.h
 *
 * The store's notifications on the message bus: every notification of the
 * store (a notifying set, a reset, a custom default of a used parameter) is
 * published as a parameter_update record, so that modules re-read their
 * parameters (ModuleParams::updateParams). The topic is advertised with the
 * first notification.
 */

/**
 * Installs the publication of parameter_update. Called once by the platform
 * initialisation right after the message bus is started (uorb_start) and
 * before any module starts; notifications made before it are counted by the
 * store (the instance field) but not published.
 */
void param_bus_init();
