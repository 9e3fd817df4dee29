#ifndef TSR_KEYS_SHARED_RECORDS_H
#define TSR_KEYS_SHARED_RECORDS_H

// tsr-keys import|export|list <program dir> [--db <connection>] [--station <name>]
// Exit code as main's, or -1 for a usage error.
int SharedRecordsCommand(int argc, char** argv);

#endif
