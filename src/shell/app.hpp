// The program's entry and start-up.
#pragma once

namespace quillery {

// The process entry: runs app_main and returns the exit status (101 when start-up
// stopped; in normal operation the shell ends the process before this returns).
int entry_point(int argc, char** argv);

// Calls start_app.
void app_main();

// Builds the shell, registers the connection pool, installs the command handler,
// builds the application context on a thread of its own, and runs the shell.
void start_app();

}  // namespace quillery
