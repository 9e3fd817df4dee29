// Process-wide burn state shared by the GUI thread and the device threads:
// the four burn settings read by flows and the operator's stop request.
// Single values written on one thread and read on others, so atomics.
#ifndef STATION_BURNSETTINGS_H
#define STATION_BURNSETTINGS_H

#include <atomic>

class BurnSettings
{
public:
    struct Values {
        int eraseCode = 0;
        int eraseKey = 0;
        int eraseBootloader = 0;
        int reboot = 0;
        bool operator==(const Values& o) const
        {
            return eraseCode == o.eraseCode && eraseKey == o.eraseKey && eraseBootloader == o.eraseBootloader
                   && reboot == o.reboot;
        }
    };

    static Values values();
    static void setValues(const Values& v);
    static void setEraseCode(int v);
    static void setEraseKey(int v);
    static void setEraseBootloader(int v);
    static void setReboot(int v);

    // The global stop request: set by Stop, cleared by Start, read by every
    // device's Device_Get_Stop while its flow runs.
    static bool stopRequested();
    static void setStopRequested(bool stop);
};

#endif
