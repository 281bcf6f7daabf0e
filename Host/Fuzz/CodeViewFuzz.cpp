// The CodeView reader on any file: a whole image that passes the PE/COFF
// loader's checks, or (to reach the debug directory's corners without a
// valid image around them) file bytes with a layout of sections and a debug
// directory taken from the input. The signature it answers is one the file
// holds: "RSDS", the GUID and the age as stored, and a name that ends at the
// first NUL or at the entry's end.
#include "Fuzz/FuzzSupport.h"
#include "Loader/CodeView.h"
#include "Loader/PeImage.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kelvane::host;

namespace {

PeLayout DecodeLayout (fuzz::FuzzInput &In)
{
  PeLayout L;
  for (unsigned N = In.Below (4); N > 0; N--) {
    PeSection S;
    S.VirtualAddress = In.Bool () ? In.U16 () : In.U32 ();
    S.VirtualSize = In.U16 ();
    S.RawOffset = In.Bool () ? In.U8 () : In.U32 ();
    S.RawSize = In.Bool () ? In.U16 () : In.U32 ();
    L.Sections.push_back (S);
  }
  L.DebugRva = In.Bool () ? In.U16 () : In.U32 ();
  L.DebugSize = In.Bool () ? 28 * In.Below (4) : In.U32 ();
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  const bool Whole = In.Bool ();
  PeLayout Layout;
  if (!Whole) {
    Layout = DecodeLayout (In);
  }
  // Exactly the file's bytes: ASan reports a read past its end.
  const std::span<const uint8_t> Rest = In.Rest ();
  const std::vector<uint8_t> File (Rest.begin (), Rest.end ());
  if (Whole) {
    try {
      Layout = ParsePeImage (File, "fuzz.efi");
    } catch (const ImageError &) {
      return 0;
    }
  }

  const std::optional<CodeViewInfo> Info = ReadCodeView (File, Layout);
  if (!Info) {
    return 0;
  }
  // The entry as stored: "RSDS", the GUID, the age, then the name.
  std::vector<uint8_t> Entry{'R', 'S', 'D', 'S'};
  Entry.insert (Entry.end (), Info->Guid.begin (), Info->Guid.end ());
  for (unsigned K = 0; K < 4; K++) {
    Entry.push_back (uint8_t (Info->Age >> (8 * K)));
  }
  Entry.insert (Entry.end (), Info->PdbName.begin (), Info->PdbName.end ());
  auto At = std::search (File.begin (), File.end (), Entry.begin (), Entry.end ());
  if (At == File.end ()) {
    fuzz::Fail ("the CodeView entry read is not in the file");
  }
  if (Info->PdbName.find ('\0') != std::string::npos) {
    fuzz::Fail ("the .pdb name runs past its NUL");
  }
  const std::string Signature = Info->Signature ();
  if (Signature.rfind ("RSDS {", 0) != 0 || Signature.size () != 6 + 36 + 6 + std::to_string (Info->Age).size ()) {
    fuzz::Fail ("a malformed signature: " + Signature);
  }
  return 0;
}
