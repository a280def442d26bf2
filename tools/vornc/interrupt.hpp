// Interrupts and half-written files. vornc's main installs handlers for
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, a closed terminal) that remove
// the temporary file of the output being written, so that an interrupted
// `-o FILE` leaves neither a partial FILE nor a stray temporary file, and
// then end vornc as the signal would have. The libraries install no handler:
// a program that embeds them (the Python module) keeps its own.
#pragma once

#include "vorn_support/output.hpp"

namespace vornc {

// Installs the handlers. A signal that is ignored when vornc starts (nohup)
// stays ignored.
void remove_temporary_files_on_interrupt();

// Tracks the temporary file of the output being written; vornc writes one
// output file at a time.
[[nodiscard]] vorn_support::TemporaryFileTracker& interrupted_output_files();

}  // namespace vornc
