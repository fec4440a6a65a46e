// Process entry.
#include "shell/app.hpp"

int main(int argc, char** argv) { return quillery::entry_point(argc, argv); }
