// kelvane-sim's two commands, from the parsed command line (Options.h):
// run (one board, or a fleet of them) and board.
#ifndef KELVANE_HOST_CLI_COMMANDS_H_
#define KELVANE_HOST_CLI_COMMANDS_H_

#include "Options.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// Each returns the exit code; bad input throws BoardError.
int RunCommand (Cli &C);
int BoardCommand (Cli &C);

// kelvane-sim's whole command line (without the program's name) taken in
// this process, as main takes it: a fleet's board runs this in its fork.
// Defined beside main.
int ToolMain (const std::vector<std::string> &Args);

// Writes a report to standard output; the reason of the first write that
// failed is kept for the exit (StandardOutputError, 0 while none failed).
void PrintReport (std::string_view Text);
int  StandardOutputError ();

// "kelvane-sim 0.1.0" and the image a run loads: its size and CodeView
// signature, so a report can be tied to the binary and its .pdb.
std::string VersionText ();

}  // namespace kelvane::host

#endif  // KELVANE_HOST_CLI_COMMANDS_H_
