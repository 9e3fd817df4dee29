// A QCoreApplication for GoogleTest programs, and waiting on its event loop.
#ifndef STATION_CORE_TESTS_QT_TEST_APP_H
#define STATION_CORE_TESTS_QT_TEST_APP_H

#include <functional>

// Creates the application object once (the first call) and sends the log
// service's files to a temporary directory.
void ensureQtApp();
// Sends the log service's files to that temporary directory again.
void useTestLogDir();

// Spins the event loop until pred() holds or timeoutMs passed; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

#endif
