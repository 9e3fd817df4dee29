// The station's process entry, shared by the program and the tests that
// start it as a second process.
#ifndef TSR_STATION_APP_STATION_MAIN_H
#define TSR_STATION_APP_STATION_MAIN_H

int stationMain(int argc, char* argv[]);

#endif
