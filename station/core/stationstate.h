// Process-wide burn state shared by the GUI thread and the device threads:
// the four burn settings the flows read (one instance of BurnSettings) and
// the operator's stop request. Single values written on one thread and read
// on others, so atomics.
#ifndef STATION_STATIONSTATE_H
#define STATION_STATIONSTATE_H

#include "burn_settings.h"

namespace StationState {

// The four burn settings of the process (iEraseCode, iEraseKey,
// iEraseBootloader, iReboot), 0 at start.
BurnSettings& burnSettings();

// The global stop request: set by Stop, cleared by Start, read by every
// device's Device_Get_Stop while its flow runs.
bool stopRequested();
void setStopRequested(bool stop);

} // namespace StationState

#endif
