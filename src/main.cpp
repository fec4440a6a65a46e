// Process entry.
#include "core/async.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
    const int rc = quillery::entry_point(argc, argv);
    // The pool's idle connections close before the workers' loop that owns them.
    quillery::shutdown_workers();
    return rc;
}
