/*
 * Sends the operator text first, then sets the hold setpoint.
 */
#include "hold_stand_in.h"

#include "navigator.h"

#include <systemlib/mavlink_log.h>

void HoldStandIn::on_activation()
{
	mavlink_log_critical(_navigator->get_mavlink_log_pub(), "%s", _unavailable_text);
	set_hold_setpoint();
}
