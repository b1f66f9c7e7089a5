#pragma once

namespace tavu {

// Parses and validates the command line into settings() and the derived tables, reads the
// configuration file and probes the port. Returns only on success; otherwise ends the process
// with the documented message and exit code.
void parseCLI(int argc, char** argv);

}  // namespace tavu
