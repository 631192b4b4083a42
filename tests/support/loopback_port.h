// A loopback TCP port for a test's own listener.
//
// Tests run side by side. A port the kernel hands out for port 0 comes from the ephemeral range,
// the same range every outgoing connect() of a neighbouring test draws from, so between the probe
// and the listener's own bind another test's client can take it (the listener then fails with
// "address in use"). The port chosen here lies below the ephemeral range, where no connect() ever
// lands, starts at a random point so that neighbours rarely probe the same one, and is free when
// probed (nothing bound, no TIME_WAIT left on it).
#pragma once

// A free loopback port below the ephemeral range; 0 when none could be found.
int FreeLoopbackPort();
