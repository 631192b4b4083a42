// The server's side of the search engine: the hooks of prog/ pointed at the server's queues,
// answers, clock and test mode; continuation packets routed to their resume path and released on
// every free; the internal-request hooks of the answer path and the cancel path.
#pragma once

// Installs everything above (called once the services are in place; tests call it too).
void InstallProgServerHooks();
