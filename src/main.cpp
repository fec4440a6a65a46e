// Process entry.
#include "core/async.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
    const int rc = quillery::entry_point(argc, argv);
    // Reached only when start-up stopped (status 101): closing the window ends the
    // process inside the shell. Any worker threads started by then are stopped, and
    // the pool's idle connections closed, before the workers' loop that owns them.
    quillery::shutdown_workers();
    return rc;
}
