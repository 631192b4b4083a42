// Flags shared between the transport's signal levels and the user level.
#include "sigcomm.h"

volatile sig_atomic_t X_quit = 0;
volatile sig_atomic_t X_hup = 0;
