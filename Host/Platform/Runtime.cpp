// Runtime services (the variable store) and the PCD protocols.
#include "Platform/PlatformImpl.h"
#include "Module/ModuleCall.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <Guid/Guids.h>
#include <Library/PcdLib.h>

namespace kelvane::host {

namespace {

using Impl = Platform::Impl;
using Call = Platform::Impl::Call;

// Names longer than this are taken as unterminated, not read further.
constexpr size_t MaxVariableNameChars = 1024;

// True only if a terminator was found within the limit, so the longest accepted name has 1023
// characters. An empty name is accepted here; callers that need one refuse it themselves. On
// false, Out may hold the part read so far.
bool ReadName (const CHAR16 *Name, std::u16string &Out)
{
  Out.clear ();
  if (Name == nullptr) {
    return false;
  }
  for (size_t K = 0; K < MaxVariableNameChars; K++) {
    if (Name[K] == 0) {
      return true;
    }
    Out.push_back (Name[K]);
  }
  return false;
}

// For log text only: each UTF-16 unit outside ASCII becomes one '?', so different names can look
// alike. Lookups use the full string.
std::string Narrow (const std::u16string &S)
{
  std::string Out;
  for (char16_t C : S) {
    Out.push_back (C < 0x80 ? static_cast<char>(C) : '?');
  }
  return Out;
}

// Runs before the services check their arguments, so it has to cope with a null or unterminated
// name and a null GUID.
std::string VariableDetail (const CHAR16 *Name, const EFI_GUID *Guid)
{
  std::u16string N;
  bool Ok = ReadName (Name, N);
  return fmt::format ("\"{}\" {}", Ok ? Narrow (N) : std::string ("(bad name)"), Guid != nullptr ? GuidName (*Guid) : "(null GUID)");
}

// After exit boot services only runtime-access variables remain visible.
bool Visible (const Impl &I, const Impl::Variable &V)
{
  return !I.Ended || (V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// The checks go from service state to arguments, then lookup, then buffer size. A variable hidden
// after boot services end answers just like one that does not exist.
EFI_STATUS EFIAPI RtGetVariable (CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  Impl &I = CurrentImpl ();
  Call C (I, "GetVariable", VariableDetail (VariableName, VendorGuid));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (!I.VariablesAvailable) {
    return C.End (EFI_NOT_AVAILABLE_YET);
  }
  std::u16string Name;
  if (!ReadName (VariableName, Name) || Name.empty () || VendorGuid == nullptr || DataSize == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  auto It = I.Variables.find ({Name, KeyOf (*VendorGuid)});
  if (It == I.Variables.end () || !Visible (I, It->second)) {
    return C.End (EFI_NOT_FOUND);
  }
  const Impl::Variable &V = It->second;
  // Tested before Data is checked, so a caller can ask for the size with *DataSize 0 and a null
  // Data. For an 8-byte variable it gets 8 back, with the attributes, and EFI_BUFFER_TOO_SMALL.
  if (*DataSize < V.Data.size ()) {
    *DataSize = V.Data.size ();
    if (Attributes != nullptr) {
      *Attributes = V.Attributes;
    }
    return C.End (EFI_BUFFER_TOO_SMALL);
  }
  if (Data == nullptr && !V.Data.empty ()) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // The host can store a variable without data, and then Data may be null; memcpy must not be
  // given a null pointer even for zero bytes.
  if (!V.Data.empty ()) {
    std::memcpy (Data, V.Data.data (), V.Data.size ());
  }
  *DataSize = V.Data.size ();
  if (Attributes != nullptr) {
    *Attributes = V.Attributes;
  }
  C.Note (fmt::format ("{} bytes", V.Data.size ()));
  return C.End (EFI_SUCCESS);
}

// Walks the variables in map order. The caller's name and GUID are the only cursor; no position is
// kept between calls. Deleting the variable just returned therefore makes the next call fail with
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI RtGetNextVariableName (UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid)
{
  Impl &I = CurrentImpl ();
  Call C (I, "GetNextVariableName", VariableDetail (VariableName, VendorGuid));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (!I.VariablesAvailable) {
    return C.End (EFI_NOT_AVAILABLE_YET);
  }
  std::u16string Name;
  if (VariableNameSize == nullptr || VendorGuid == nullptr || !ReadName (VariableName, Name)) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  auto It = I.Variables.begin ();
  // An empty name starts the walk, and the GUID's contents are then ignored. Otherwise the pair
  // must be a visible variable, and the search goes on after it.
  if (!Name.empty ()) {
    It = I.Variables.find ({Name, KeyOf (*VendorGuid)});
    if (It == I.Variables.end () || !Visible (I, It->second)) {
      return C.End (EFI_INVALID_PARAMETER);  // not the name of a variable
    }
    ++It;
  }
  // Passes over variables hidden after boot services end, so the walk does not reveal names that
  // GetVariable would deny.
  while (It != I.Variables.end () && !Visible (I, It->second)) {
    ++It;
  }
  if (It == I.Variables.end ()) {
    return C.End (EFI_NOT_FOUND);
  }
  const std::u16string &Next = std::get<0> (It->first);
  // In bytes, with the terminator: a name of 4 characters needs (4 + 1) * 2 = 10. If the buffer is
  // smaller, only the size is written, and the name and GUID stay usable as the cursor for a
  // retry.
  UINTN Need = (Next.size () + 1) * sizeof (CHAR16);
  if (*VariableNameSize < Need) {
    *VariableNameSize = Need;
    return C.End (EFI_BUFFER_TOO_SMALL);
  }
  std::copy (Next.begin (), Next.end (), VariableName);
  VariableName[Next.size ()] = 0;
  std::memcpy (VendorGuid, std::get<1> (It->first).data (), 16);
  *VariableNameSize = Need;
  return C.End (EFI_SUCCESS);
}

// Creates, replaces or deletes a variable. The tests run in order: arguments, attributes, size,
// the runtime rule, then the comparison with what is stored. The store is changed only at the end,
// so a refused call leaves it as it was.
EFI_STATUS EFIAPI RtSetVariable (CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  Impl &I = CurrentImpl ();
  Call C (I, "SetVariable", VariableDetail (VariableName, VendorGuid) + fmt::format (", attributes {:#x}, {} bytes", Attributes, DataSize));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (!I.VariablesAvailable) {
    return C.End (EFI_NOT_AVAILABLE_YET);
  }
  std::u16string Name;
  if (!ReadName (VariableName, Name) || Name.empty () || VendorGuid == nullptr || (DataSize != 0 && Data == nullptr)) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // A call with any other attribute bit, such as append or authenticated write, is refused.
  // Runtime access also requires boot service access.
  constexpr UINT32 Known = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((Attributes & ~Known) != 0 ||
      ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // Exactly 65536 bytes is still accepted. The limit comes before the delete logic, so an
  // oversized DataSize fails even when the attributes would make the call a delete.
  if (DataSize > 64 * 1024) {
    return C.End (EFI_OUT_OF_RESOURCES);
  }
  // Separates real writes from deletes, which the runtime rule below lets through to the later
  // checks.
  const bool Writes = DataSize != 0 && (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) != 0;
  if (I.Ended && Writes && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    // Once boot services are gone only runtime variables can be written.
    I.AddFinding ("SetVariable",
                  fmt::format ("{} with attributes {:#x} after ExitBootServices: a variable without runtime access cannot be "
                               "set at runtime; refused with EFI_INVALID_PARAMETER",
                               VariableDetail (VariableName, VendorGuid), Attributes),
                  reinterpret_cast<UINT64>(__builtin_return_address (0)));
    return C.End (EFI_INVALID_PARAMETER);
  }
  auto Key = std::make_tuple (Name, KeyOf (*VendorGuid));
  auto It = I.Variables.find (Key);
  // A variable keeps the attributes it was created with: a write or a
  // delete (no data) naming others is refused and the variable stays. Only a
  // call with no access attributes deletes it whatever it has.
  const bool NoAccess = (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0;
  // Take a variable stored with attributes 0x3. No data with 0x3 deletes it, no data with 0x7 is
  // refused below, and attributes 0 delete it even if data is given. Non-volatile alone (0x1) also
  // counts as no access.
  const bool Delete = DataSize == 0 || NoAccess;
  // Once this has passed, It is valid for every delete, which the erase below relies on.
  if (Delete && (It == I.Variables.end () || !Visible (I, It->second))) {
    return C.End (EFI_NOT_FOUND);
  }
  if (It != I.Variables.end () && !NoAccess && It->second.Attributes != Attributes) {
    I.AddFinding ("SetVariable",
                  fmt::format ("{} of {}: the variable has attributes {:#x}, the call gives {:#x}; refused with "
                               "EFI_INVALID_PARAMETER, the variable stays",
                               Delete ? "a delete" : "a write", VariableDetail (VariableName, VendorGuid), It->second.Attributes,
                               Attributes),
                  reinterpret_cast<UINT64>(__builtin_return_address (0)));
    return C.End (EFI_INVALID_PARAMETER);
  }
  if (Delete) {
    I.Variables.erase (It);
    return C.End (EFI_SUCCESS);
  }
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  // The old value is replaced as a whole, and the bytes are copied, so the caller may reuse its
  // buffer.
  I.Variables[Key] = {Attributes, std::vector<uint8_t> (Bytes, Bytes + DataSize)};
  return C.End (EFI_SUCCESS);
}

// Defines one stub per service. The parameters are unnamed because they are not used. Member
// supplies both the logged name and the Rt function name that FillRuntimeServices puts in the
// table. A failed call reports its fault status in place of EFI_UNSUPPORTED.
#define KELVANE_RT_UNSUPPORTED(Member, ...)                                      \
  EFI_STATUS EFIAPI Rt##Member (__VA_ARGS__)                                     \
  {                                                                              \
    Impl &I = CurrentImpl ();                                                    \
    Call C (I, #Member, "not provided by this platform");                        \
    return C.End (C.Failed () ? C.FaultStatus () : EFI_UNSUPPORTED);             \
  }

KELVANE_RT_UNSUPPORTED (GetTime, EFI_TIME *, EFI_TIME_CAPABILITIES *)
KELVANE_RT_UNSUPPORTED (SetTime, EFI_TIME *)
KELVANE_RT_UNSUPPORTED (GetWakeupTime, BOOLEAN *, BOOLEAN *, EFI_TIME *)
KELVANE_RT_UNSUPPORTED (SetWakeupTime, BOOLEAN, EFI_TIME *)
KELVANE_RT_UNSUPPORTED (SetVirtualAddressMap, UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *)
KELVANE_RT_UNSUPPORTED (ConvertPointer, UINTN, VOID **)
KELVANE_RT_UNSUPPORTED (GetNextHighMonotonicCount, UINT32 *)
KELVANE_RT_UNSUPPORTED (UpdateCapsule, VOID **, UINTN, EFI_PHYSICAL_ADDRESS)
KELVANE_RT_UNSUPPORTED (QueryCapsuleCapabilities, VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *)
KELVANE_RT_UNSUPPORTED (QueryVariableInfo, UINT32, UINT64 *, UINT64 *, UINT64 *)

// A reset cannot happen here: it is logged and returns to the caller.
VOID EFIAPI RtResetSystem (EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData)
{
  Impl &I = CurrentImpl ();
  Call C (I, "ResetSystem", fmt::format ("type {}, status {}", static_cast<int>(ResetType), StatusName (ResetStatus)));
  // ResetSystem returns nothing, so the status only closes the call and the module cannot see it.
  C.End (EFI_UNSUPPORTED);
}

// ---- PCD protocol ----------------------------------------------------------------------

std::string PcdDetail (const EFI_GUID *Guid, UINTN Token)
{
  return fmt::format ("{} token {:#x}", Guid != nullptr ? GuidName (*Guid) : "(default space)", Token);
}

// The token space a null GUID stands for: the default one.
constexpr EFI_GUID DefaultSpace = {};

// A board's PCD database holds the tokens its modules declare, each of a
// fixed size: an access to another token, or through a member of another
// size, is a finding. A get of an undeclared token reads 0; a set of one is
// refused with EFI_NOT_FOUND, a set of the wrong size with
// EFI_INVALID_PARAMETER (nothing stored).
bool PcdDeclared (Impl &I, const char *Member, const EFI_GUID *Guid, UINTN Token, size_t Size, bool Set, const void *Caller)
{
  // Tokens are keyed by space and number, so the same number in two spaces is two settings.
  auto It = I.PcdSizes.find ({KeyOf (Guid != nullptr ? *Guid : DefaultSpace), Token});
  const auto Ret = reinterpret_cast<UINT64>(Caller);
  if (It == I.PcdSizes.end ()) {
    I.AddFinding (Member, fmt::format ("{} is not in the PCD database; {}", PcdDetail (Guid, Token),
                                       Set ? "refused with EFI_NOT_FOUND" : "reads as 0"), Ret);
    return false;
  }
  // A Size of 0 skips the comparison; GetPtr and GetSize pass it because they name no width.
  if (Size != 0 && It->second != Size) {
    I.AddFinding (Member, fmt::format ("{} is declared with {} bytes, accessed with {}; {}", PcdDetail (Guid, Token), It->second,
                                       Size, Set ? "refused with EFI_INVALID_PARAMETER" : "the value is cut to that size"),
                  Ret);
    // A get of the wrong size still goes ahead, while a set stops. Reading an 8-byte token with
    // Get32 records a finding and returns its low half.
    return !Set;
  }
  return true;
}

// Shared body of the numeric gets. Caller is passed in because a return address taken here would
// point into the PcdGet wrappers, not into the module. These gets have no status to return, so
// failures read as 0.
template <typename T>
T PcdGet (const char *Member, const EFI_GUID *Guid, UINTN Token, const void *Caller)
{
  Impl &I = CurrentImpl ();
  Call C (I, Member, PcdDetail (Guid, Token), Caller);
  if (C.Failed ()) {
    C.End (C.FaultStatus ());
    return T (0);
  }
  if (!PcdDeclared (I, Member, Guid, Token, std::is_same_v<T, BOOLEAN> ? 1 : sizeof (T), false, Caller)) {
    C.End (EFI_NOT_FOUND);
    return T (0);
  }
  // The cast does the cutting: a stored 0x1234 read as UINT8 gives 0x34. A token stored with fewer
  // bytes than T is widened with zeros.
  T Value = static_cast<T>(I.GetPcdNumber (Guid, Token));
  C.Note (fmt::format ("= {:#x}", static_cast<uint64_t>(Value)));
  C.End (EFI_SUCCESS);
  return Value;
}

// Shared body of the numeric sets. The value's type fixes the size that is checked against the
// declaration, so each wrapper must pass exactly the width its name promises.
template <typename T>
EFI_STATUS PcdSet (const char *Member, const EFI_GUID *Guid, UINTN Token, T Value, const void *Caller)
{
  Impl &I = CurrentImpl ();
  Call C (I, Member, PcdDetail (Guid, Token) + fmt::format (" = {:#x}", static_cast<uint64_t>(Value)), Caller);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (!PcdDeclared (I, Member, Guid, Token, sizeof (T), true, Caller)) {
    // PcdDeclared answers only yes or no, so the table is asked again: a token that is present
    // must have failed on its size, an absent one was never declared.
    return C.End (I.PcdSizes.count ({KeyOf (Guid != nullptr ? *Guid : DefaultSpace), Token}) ? EFI_INVALID_PARAMETER
                                                                                              : EFI_NOT_FOUND);
  }
  // This also runs the token's set callbacks, before the call is closed.
  I.SetPcdBytes (Guid, Token, &Value, sizeof (T));
  return C.End (EFI_SUCCESS);
}

VOID EFIAPI PcdSetSku (UINTN SkuId)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.SetSku", fmt::format ("{:#x}", SkuId));
  // A failed call must not change the SKU.
  if (!C.Failed ()) {
    I.Sku = SkuId;
  }
  C.End (C.Failed () ? C.FaultStatus () : EFI_SUCCESS);
}

UINT8 EFIAPI PcdGet8 (CONST EFI_GUID *Guid, UINTN Token) { return PcdGet<UINT8> ("Pcd.Get8", Guid, Token, __builtin_return_address (0)); }
UINT16 EFIAPI PcdGet16 (CONST EFI_GUID *Guid, UINTN Token) { return PcdGet<UINT16> ("Pcd.Get16", Guid, Token, __builtin_return_address (0)); }
UINT32 EFIAPI PcdGet32 (CONST EFI_GUID *Guid, UINTN Token) { return PcdGet<UINT32> ("Pcd.Get32", Guid, Token, __builtin_return_address (0)); }
UINT64 EFIAPI PcdGet64 (CONST EFI_GUID *Guid, UINTN Token) { return PcdGet<UINT64> ("Pcd.Get64", Guid, Token, __builtin_return_address (0)); }
// Reads one byte and turns any nonzero value into 1.
BOOLEAN EFIAPI PcdGetBool (CONST EFI_GUID *Guid, UINTN Token) { return PcdGet<UINT8> ("Pcd.GetBool", Guid, Token, __builtin_return_address (0)) != 0; }

// Returns the address of the stored bytes themselves, not a copy. A module writing through it
// changes the value without a size check or callbacks. The pointer lasts only while the stored
// vector keeps its buffer.
VOID *EFIAPI PcdGetPtr (CONST EFI_GUID *Guid, UINTN Token)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.GetPtr", PcdDetail (Guid, Token));
  if (C.Failed ()) {
    C.End (C.FaultStatus ());
    return nullptr;
  }
  if (!PcdDeclared (I, "Pcd.GetPtr", Guid, Token, 0, false, __builtin_return_address (0))) {
    C.End (EFI_NOT_FOUND);
    return nullptr;
  }
  auto It = I.Pcds.find ({KeyOf (Guid != nullptr ? *Guid : DefaultSpace), Token});
  // The zeros are put into the store because the caller needs an address that outlives this call.
  // The declared size sets their length.
  if (It == I.Pcds.end ()) {  // declared, never set: its default, 0
    It = I.Pcds.emplace (std::make_tuple (KeyOf (Guid != nullptr ? *Guid : DefaultSpace), Token),
                         std::vector<uint8_t> (I.PcdSizes.at ({KeyOf (Guid != nullptr ? *Guid : DefaultSpace), Token}), 0))
             .first;
  }
  C.End (EFI_SUCCESS);
  // A value of no bytes has no address to give, so the answer is null although the call succeeded.
  return It->second.empty () ? nullptr : It->second.data ();
}

// Answers from the declaration, so the size is known even before a value has been set.
UINTN EFIAPI PcdGetSize (CONST EFI_GUID *Guid, UINTN Token)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.GetSize", PcdDetail (Guid, Token));
  if (C.Failed ()) {
    C.End (C.FaultStatus ());
    return 0;
  }
  if (!PcdDeclared (I, "Pcd.GetSize", Guid, Token, 0, false, __builtin_return_address (0))) {
    C.End (EFI_NOT_FOUND);
    return 0;
  }
  C.End (EFI_SUCCESS);
  return I.PcdSizes.at ({KeyOf (Guid != nullptr ? *Guid : DefaultSpace), Token});
}

EFI_STATUS EFIAPI PcdSet8 (CONST EFI_GUID *Guid, UINTN Token, UINT8 Value) { return PcdSet ("Pcd.Set8", Guid, Token, Value, __builtin_return_address (0)); }
EFI_STATUS EFIAPI PcdSet16 (CONST EFI_GUID *Guid, UINTN Token, UINT16 Value) { return PcdSet ("Pcd.Set16", Guid, Token, Value, __builtin_return_address (0)); }
EFI_STATUS EFIAPI PcdSet32 (CONST EFI_GUID *Guid, UINTN Token, UINT32 Value) { return PcdSet ("Pcd.Set32", Guid, Token, Value, __builtin_return_address (0)); }
EFI_STATUS EFIAPI PcdSet64 (CONST EFI_GUID *Guid, UINTN Token, UINT64 Value) { return PcdSet ("Pcd.Set64", Guid, Token, Value, __builtin_return_address (0)); }
// Any nonzero BOOLEAN is stored as 1.
EFI_STATUS EFIAPI PcdSetBool (CONST EFI_GUID *Guid, UINTN Token, BOOLEAN Value) { return PcdSet ("Pcd.SetBool", Guid, Token, static_cast<UINT8>(Value != 0), __builtin_return_address (0)); }

// For values of any width up to 64 KiB. The buffer is copied into the store, so it stays the
// caller's.
EFI_STATUS EFIAPI PcdSetPtr (CONST EFI_GUID *Guid, UINTN Token, UINTN *SizeOfValue, VOID *Buffer)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.SetPtr", PcdDetail (Guid, Token));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (SizeOfValue == nullptr || (*SizeOfValue != 0 && Buffer == nullptr) || *SizeOfValue > 64 * 1024) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  if (!PcdDeclared (I, "Pcd.SetPtr", Guid, Token, *SizeOfValue, true, __builtin_return_address (0))) {
    return C.End (I.PcdSizes.count ({KeyOf (Guid != nullptr ? *Guid : DefaultSpace), Token}) ? EFI_INVALID_PARAMETER
                                                                                              : EFI_NOT_FOUND);
  }
  I.SetPcdBytes (Guid, Token, Buffer, *SizeOfValue);
  return C.End (EFI_SUCCESS);
}

// There is no check for duplicates: a function registered twice for a token runs twice on each
// set. The token does not have to be declared.
EFI_STATUS EFIAPI PcdCallbackOnSet (CONST EFI_GUID *Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Function)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.CallbackOnSet", PcdDetail (Guid, Token));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (Function == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // Left empty for a null GUID. SetPcdBytes takes an empty space as matching this token number in
  // any space, not only in the default one.
  std::optional<GuidKey> Space;
  if (Guid != nullptr) {
    Space = KeyOf (*Guid);
  }
  I.PcdCallbacks.push_back ({Space, Token, Function});
  return C.End (EFI_SUCCESS);
}

// Space, token and function must all equal those registered, and a null GUID matches only an entry
// made with a null GUID. One entry goes per call, so a double registration needs two cancels.
EFI_STATUS EFIAPI PcdCancelCallback (CONST EFI_GUID *Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Function)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.CancelCallback", PcdDetail (Guid, Token));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  std::optional<GuidKey> Space;
  if (Guid != nullptr) {
    Space = KeyOf (*Guid);
  }
  auto It = std::find_if (I.PcdCallbacks.begin (), I.PcdCallbacks.end (),
                          [&] (const auto &Cb) { return Cb.Space == Space && Cb.Token == Token && Cb.Function == Function; });
  if (It == I.PcdCallbacks.end ()) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  I.PcdCallbacks.erase (It);
  return C.End (EFI_SUCCESS);
}

// Token 0 asks for the first token of the space; after the last, *Token is
// 0 again and the answer is EFI_NOT_FOUND.
EFI_STATUS EFIAPI PcdGetNextToken (CONST EFI_GUID *Guid, UINTN *Token)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.GetNextToken", PcdDetail (Guid, Token != nullptr ? *Token : 0));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (Token == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  GuidKey Space = KeyOf (Guid != nullptr ? *Guid : DefaultSpace);
  // Finds the first key greater than the one given. With tokens 5 and 9 declared, 0 gives 5, 5
  // gives 9, and 9 ends the walk. The starting token need not exist: 6 also gives 9.
  auto It = I.PcdSizes.upper_bound ({Space, *Token});
  // The keys of the next space follow directly in the table, so the space has to be compared as
  // well as the end.
  if (It == I.PcdSizes.end () || std::get<0> (It->first) != Space) {
    *Token = 0;
    return C.End (EFI_NOT_FOUND);
  }
  *Token = std::get<1> (It->first);
  return C.End (EFI_SUCCESS);
}

// A null *Guid asks for the first space, and each answer leads to the next one. The answer points
// into PcdSpaces, a member and not a local, so that it outlives the call.
EFI_STATUS EFIAPI PcdGetNextTokenSpace (CONST EFI_GUID **Guid)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Pcd.GetNextTokenSpace", "");
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (Guid == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  I.PcdSpaces.clear ();
  for (auto &[Key, Size] : I.PcdSizes) {
    // The keys are sorted by space first, so equal spaces are neighbours and comparing with the
    // last one added is enough to list each once.
    if (I.PcdSpaces.empty () || I.PcdSpaces.back () != std::get<0> (Key)) {
      I.PcdSpaces.push_back (std::get<0> (Key));
    }
  }
  size_t Next = 0;
  if (*Guid != nullptr) {
    GuidKey Cur = KeyOf (**Guid);
    auto It = std::find (I.PcdSpaces.begin (), I.PcdSpaces.end (), Cur);
    if (It == I.PcdSpaces.end ()) {
      return C.End (EFI_NOT_FOUND);
    }
    Next = static_cast<size_t>(It - I.PcdSpaces.begin ()) + 1;
  }
  // Past the last space the cursor goes back to null, so another call would start over.
  if (Next >= I.PcdSpaces.size ()) {
    *Guid = nullptr;
    return C.End (EFI_NOT_FOUND);
  }
  *Guid = reinterpret_cast<const EFI_GUID *>(I.PcdSpaces[Next].data ());
  return C.End (EFI_SUCCESS);
}

UINTN EFIAPI PcdInfoGetSku ()
{
  Impl &I = CurrentImpl ();
  Call C (I, "PcdInfo.GetSku", "");
  if (C.Failed ()) {
    C.End (C.FaultStatus ());
    return 0;
  }
  C.Note (fmt::format ("= {:#x}", I.Sku));
  C.End (EFI_SUCCESS);
  return I.Sku;
}

}  // namespace

// The table's functions take no platform argument; each finds its instance through CurrentImpl
// when it is called.
void Platform::Impl::FillRuntimeServices ()
{
  Rt.GetTime = RtGetTime;
  Rt.SetTime = RtSetTime;
  Rt.GetWakeupTime = RtGetWakeupTime;
  Rt.SetWakeupTime = RtSetWakeupTime;
  Rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  Rt.ConvertPointer = RtConvertPointer;
  Rt.GetVariable = RtGetVariable;
  Rt.GetNextVariableName = RtGetNextVariableName;
  Rt.SetVariable = RtSetVariable;
  Rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  Rt.ResetSystem = RtResetSystem;
  Rt.UpdateCapsule = RtUpdateCapsule;
  Rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  Rt.QueryVariableInfo = RtQueryVariableInfo;
}

// Declares the built-in tokens and fills both protocol tables. A declaration gives only a size;
// until a value is stored the token reads as 0.
void Platform::Impl::FillPcdProtocols ()
{
  // What this system's modules declare: the boot script's private data
  // records and the flash device map's address, every one a UINT64.
  PcdSizes[{KeyOf (gMdeModulePkgTokenSpaceGuid), PcdTokenBootScriptPrivateDataPtr}] = 8;
  PcdSizes[{KeyOf (gMdeModulePkgTokenSpaceGuid), PcdTokenBootScriptSmmPrivateDataPtr}] = 8;
  PcdSizes[{KeyOf (gFlashMapTokenSpaceGuid), PcdTokenFlashDeviceMapAddress}] = 8;
  // Every entry takes its token space as an argument, with a null GUID for the default space,
  // apart from the SKU and token space calls.
  PcdProtocol.SetSku = PcdSetSku;
  PcdProtocol.Get8 = PcdGet8;
  PcdProtocol.Get16 = PcdGet16;
  PcdProtocol.Get32 = PcdGet32;
  PcdProtocol.Get64 = PcdGet64;
  PcdProtocol.GetPtr = PcdGetPtr;
  PcdProtocol.GetBool = PcdGetBool;
  PcdProtocol.GetSize = PcdGetSize;
  PcdProtocol.Set8 = PcdSet8;
  PcdProtocol.Set16 = PcdSet16;
  PcdProtocol.Set32 = PcdSet32;
  PcdProtocol.Set64 = PcdSet64;
  PcdProtocol.SetPtr = PcdSetPtr;
  PcdProtocol.SetBool = PcdSetBool;
  PcdProtocol.CallbackOnSet = PcdCallbackOnSet;
  PcdProtocol.CancelCallback = PcdCancelCallback;
  PcdProtocol.GetNextToken = PcdGetNextToken;
  PcdProtocol.GetNextTokenSpace = PcdGetNextTokenSpace;
  PcdInfoProtocol.GetInfo = nullptr;
  PcdInfoProtocol.GetInfoEx = nullptr;
  PcdInfoProtocol.GetSku = PcdInfoGetSku;
}

// Stores a value and runs the callbacks registered for it (and for every
// token of its space), with the new value.
void Platform::Impl::SetPcdBytes (const EFI_GUID *Space, UINTN Token, const void *Data, size_t Size)
{
  GuidKey Key = KeyOf (Space != nullptr ? *Space : DefaultSpace);
  const auto *B = static_cast<const uint8_t *>(Data);
  // Creates the slot if the token has none. Nothing is checked against the declared size here;
  // PcdSet and PcdSetPtr do that before they call.
  std::vector<uint8_t> &Slot = Pcds[{Key, Token}];
  Slot.assign (B, B + Size);
  // A copy, because a callback may register or cancel callbacks and so change the list during the
  // loop. One cancelled by an earlier callback still runs in this round.
  auto Callbacks = PcdCallbacks;
  for (const auto &Cb : Callbacks) {
    if ((!Cb.Space || *Cb.Space == Key) && Cb.Token == Token) {
      // The callback gets the stored bytes, not the setter's buffer, and the space pointer just as
      // the setter gave it, null included.
      CallModule ({"the PCD set callback"}, Cb.Function, Space, Token, Slot.data (), Slot.size ());
    }
  }
}

UINT64 Platform::Impl::GetPcdNumber (const EFI_GUID *Space, UINTN Token) const
{
  auto It = Pcds.find ({KeyOf (Space != nullptr ? *Space : DefaultSpace), Token});
  if (It == Pcds.end ()) {
    return 0;  // a dynamic setting nobody has set reads as 0
  }
  // Starting from 0 fills the bytes a shorter value lacks: a 2-byte 0x1234 reads as 0x1234. Of a
  // longer value only the first 8 bytes count.
  UINT64 V = 0;
  std::memcpy (&V, It->second.data (), std::min<size_t> (8, It->second.size ()));
  return V;
}

// ---- Host API --------------------------------------------------------------------

void Platform::SetVariable (const std::u16string &Name, const EFI_GUID &Vendor, std::vector<uint8_t> Data, UINT32 Attributes)
{
  Impl_->Variables[{Name, KeyOf (Vendor)}] = {Attributes, std::move (Data)};
}

// Sees every stored variable, even when the service is unavailable or boot services have ended. No
// value means no such variable; an empty vector means one without data.
std::optional<std::vector<uint8_t>> Platform::GetVariable (const std::u16string &Name, const EFI_GUID &Vendor) const
{
  auto It = Impl_->Variables.find ({Name, KeyOf (Vendor)});
  if (It == Impl_->Variables.end ()) {
    return std::nullopt;
  }
  return It->second.Data;
}

// While false, the three variable services answer modules with EFI_NOT_AVAILABLE_YET. The host's
// own access and the stored variables are not affected.
void Platform::SetVariableServiceAvailable (bool Available) { Impl_->VariablesAvailable = Available; }

// Declaring a token again replaces its size but leaves a value already stored as it is.
void Platform::DeclarePcd (const EFI_GUID &TokenSpace, UINTN Token, size_t Size)
{
  Impl_->PcdSizes[{KeyOf (TokenSpace), Token}] = Size;
}

void Platform::SetPcd64 (const EFI_GUID &TokenSpace, UINTN Token, UINT64 Value)
{
  // Declares the token as 8 bytes only if it is not declared yet; an earlier declaration keeps its
  // size.
  Impl_->PcdSizes.try_emplace ({KeyOf (TokenSpace), Token}, 8);
  // Stored directly and not through SetPcdBytes, so no set callback runs for a value given by the
  // host.
  Impl_->Pcds[{KeyOf (TokenSpace), Token}].assign (reinterpret_cast<uint8_t *>(&Value), reinterpret_cast<uint8_t *>(&Value) + 8);
}

// Reads 0 both for a token set to 0 and for one that was never set, and records no finding if it
// is undeclared.
UINT64 Platform::GetPcd64 (const EFI_GUID &TokenSpace, UINTN Token) const { return Impl_->GetPcdNumber (&TokenSpace, Token); }

// The same field that modules change with SetSku and read with GetSku, so the host sees a module's
// change too.
void Platform::SetSkuId (UINTN SkuId) { Impl_->Sku = SkuId; }
UINTN Platform::SkuId () const { return Impl_->Sku; }

}  // namespace kelvane::host
