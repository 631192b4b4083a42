// Flags shared between the transport's signal levels and the user level.
#pragma once
#include <csignal>

// Set by SIGINT/SIGTERM and when communication is closed.
extern volatile sig_atomic_t X_quit;
// Set by SIGHUP.
extern volatile sig_atomic_t X_hup;
