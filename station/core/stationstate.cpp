/*
 * Holds the one BurnSettings instance and an atomic stop flag that every thread reads through
 * these functions.
 */
#include "stationstate.h"

#include <atomic>

namespace {
BurnSettings g_settings;
std::atomic<bool> g_stop{false};
} // namespace

BurnSettings& StationState::burnSettings() { return g_settings; }

bool StationState::stopRequested() { return g_stop.load(); }

void StationState::setStopRequested(bool stop) { g_stop.store(stop); }
