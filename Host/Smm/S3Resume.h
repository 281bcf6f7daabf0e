// The S3 resume executor: after a simulated power cycle it writes the
// restore-in-place lock boxes back and replays the boot script as it was
// saved in its lock box onto the devices, through the platform's
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL instances. A PCI configuration write entry
// carries no segment, and a board's resume code executes it on segment 0:
// it goes to the first segment 0 root bridge whose bus range descriptor
// holds its bus, and with none it reaches nothing (EFI_NOT_FOUND, an error
// naming segment 0), whatever another segment's bridges decode. It reports
// what it replayed, so a test can check that every programmed value came
// back.
//
// A table that does not decode (an unknown opcode, a length that runs past
// the table, a missing terminator, ...) is refused whole: nothing of it is
// replayed and Errors names the fault.
#ifndef KELVANE_HOST_SMM_S3_RESUME_H_
#define KELVANE_HOST_SMM_S3_RESUME_H_

#include "Smm/BootScriptDecoder.h"

#include <Uefi.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvane::host {

class SmmEnvironment;

struct ReplayedWrite {
  BootScriptEntry Entry;
  UINT32          Segment = 0;       // of the root bridge that took the write: always 0
  EFI_STATUS      Status = EFI_SUCCESS;  // Pci.Write's, or EFI_NOT_FOUND without a segment 0 bridge for the bus
};

struct S3ResumeReport {
  std::vector<EFI_GUID>      RestoredInPlace;  // lock boxes written back, in save order
  UINT64                     ScriptBase = 0;   // from the table base lock box
  DecodedBootScript          Script;           // the saved table, decoded
  std::vector<ReplayedWrite> Writes;           // in table order
  std::vector<std::string>   Errors;           // empty when everything replayed

  bool Ok () const { return Errors.empty (); }
};

// The steps of SmmEnvironment::SimulateS3Resume.
S3ResumeReport RunS3Resume (SmmEnvironment &Smm, const std::function<void ()> &PowerCycle);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_SMM_S3_RESUME_H_
