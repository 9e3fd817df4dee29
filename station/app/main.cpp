// Tsr_Pyreline: the burn station.
#include "station_main.h"

int main(int argc, char* argv[])
{
    return stationMain(argc, argv);
}
