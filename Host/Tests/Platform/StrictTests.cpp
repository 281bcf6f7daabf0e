// The platform holds a caller to the rules a board holds firmware to, and
// every call that breaks one is a finding (service, module, TPL, what was
// wrong, where the call returns to): TPL misuse, boot services after exit
// boot services, allocation inside an exit-boot-services notification, a map
// key that is not current.
#include "Platform/Platform.h"
#include "Probe.h"

#include <Guid/Guids.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace kelvane::host::test {
namespace {

using testing::HasSubstr;

// Makes deliberate mistakes, and legal calls close to them, and checks both the status the caller
// gets and the finding left behind. Where many calls share one rule the test is a table: a case
// holds the call as a lambda, and one body builds a fresh platform, runs the call and compares.
// Cases without a finding require an empty list, so a false alarm fails as well. Findings gather
// on the test's own Platform, so an exact count also shows that the set-up broke no rule. The
// handle and event tests record notification runs through Probe objects and compare them by name.
constexpr EFI_GUID gStrictProtocolGuid = {0x5D1E43A0, 0x11B5, 0x4C1E, {0x9E, 0x2A, 0x60, 0x31, 0x7D, 0x44, 0x0B, 0x19}};

// An EVT_NOTIFY_SIGNAL event must have a notify function, so the creation cases pass this one; the
// creation itself is what they test.
VOID EFIAPI Nothing (EFI_EVENT, VOID *) {}

// CRC-32 as table headers carry it (IEEE 802.3, reflected), bit by bit.
UINT32 Crc32 (const void *Data, size_t Size)
{
  UINT32 Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; I++) {
    Crc ^= static_cast<const UINT8 *>(Data)[I];
    for (int K = 0; K < 8; K++) {
      // 0xEDB88320 is the polynomial in reflected bit order, so bits are shifted out at the low
      // end and the polynomial is applied when a 1 leaves. Starting from all ones and inverting at
      // the end belong to the same standard form; with Size 0 the two cancel and the result is 0.
      Crc = (Crc & 1) != 0 ? 0xEDB88320u ^ (Crc >> 1) : Crc >> 1;
    }
  }
  return ~Crc;
}

// ---- TPL rules ----------------------------------------------------------------

struct TplCase {
  const char *Title;
  EFI_TPL     At;  // the TPL the call is made at
  // Makes the call; returns its status (EFI_SUCCESS for a call without one).
  std::function<EFI_STATUS (EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *)> Do;
  const char *Service;     // the finding's service, or null: no finding
  const char *What;        // a part of its text
  EFI_STATUS  Status;      // what the call returns
  EFI_TPL     TplAfter;    // the TPL once the call returned
};
// googletest finds this overload through the argument's type and uses it to print the parameter.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo (const TplCase &C, std::ostream *Os) { *Os << C.Title; }

class TplRules : public testing::TestWithParam<TplCase> {};

// Raises to the case's TPL, makes the call there, and then checks the status, the level and the
// findings. Status and finding are separate answers: several misused services are reported and
// still do their work, so a case must state both.
TEST_P (TplRules, MisuseIsAFindingAndTheStatusIsTheOneUefiGives)
{
  const TplCase &Case = GetParam ();
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.SystemTable ()->BootServices;
  P.SetVariable (u"Strict", gStrictProtocolGuid, {1});
  EFI_TPL Old = Bs->RaiseTPL (Case.At);
  EXPECT_EQ (Case.Do (Bs, P.SystemTable ()->RuntimeServices), Case.Status);
  EXPECT_EQ (P.CurrentTpl (), Case.TplAfter);
  // Restoring to a level above the current one is itself a finding, so the TPL is put back only
  // when the call under test has not left it lower than Old.
  if (P.CurrentTpl () >= Old) {
    Bs->RestoreTPL (Old);
  }
  if (Case.Service == nullptr) {
    // The streamed text is evaluated only when the check fails, that is, when the list has an
    // element. front () is therefore not called on an empty list here.
    EXPECT_TRUE (P.Findings ().empty ()) << FindingText (P.Findings ().front ());
    return;
  }
  // ASSERT rather than EXPECT: the lines below take front (), which needs at least one finding.
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ().front ();
  EXPECT_EQ (F.Service, Case.Service);
  // The finding must carry the TPL at the moment of the call, not the level after it or after the
  // restore above.
  EXPECT_EQ (F.Tpl, Case.At);
  EXPECT_THAT (F.What, HasSubstr (Case.What));
  EXPECT_NE (F.ReturnAddress, 0u) << "placed at the caller";
  EXPECT_FALSE (F.Where.empty ());
}

EFI_STATUS AllocateAndFree (EFI_BOOT_SERVICES *Bs)
{
  void *B = nullptr;
  EFI_STATUS S = Bs->AllocatePool (EfiBootServicesData, 8, &B);
  TplGuard Low (TPL_APPLICATION);  // the free is not the call under test
  return S;
}

// The lambda at the end turns Title into the test's name. googletest wants such names unique
// within the table and made of letters, digits and underscores, which is why the titles are
// written as one word.
INSTANTIATE_TEST_SUITE_P (
    Cases, TplRules,
    testing::Values (
        TplCase{"RaiseBelowTheCurrentTpl", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  // RaiseTPL has no status to report a refusal with. The evidence is the unchanged
                  // level, seen in the return value here and in TplAfter later, together with the
                  // finding; the EFI_SUCCESS returned below only fills the slot.
                  EXPECT_EQ (Bs->RaiseTPL (TPL_CALLBACK), EFI_TPL (TPL_NOTIFY)) << "returns the current TPL";
                  return EFI_STATUS (EFI_SUCCESS);
                },
                "RaiseTPL", "TPL_CALLBACK is below the current TPL_NOTIFY", EFI_SUCCESS, TPL_NOTIFY},
        TplCase{"RaiseAboveHighLevel", TPL_APPLICATION,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  // One step past the highest level. TplAfter is TPL_APPLICATION, so the request
                  // must be dropped and not cut down to TPL_HIGH_LEVEL.
                  Bs->RaiseTPL (TPL_HIGH_LEVEL + 1);
                  return EFI_STATUS (EFI_SUCCESS);
                },
                "RaiseTPL", "above TPL_HIGH_LEVEL", EFI_SUCCESS, TPL_APPLICATION},
        TplCase{"RestoreAboveTheCurrentTpl", TPL_CALLBACK,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  // The level is TPL_CALLBACK at this point, so this restore would raise it.
                  // TplAfter expects that it stays where it was.
                  Bs->RestoreTPL (TPL_NOTIFY);
                  return EFI_STATUS (EFI_SUCCESS);
                },
                "RestoreTPL", "TPL_NOTIFY is above the current TPL_CALLBACK", EFI_SUCCESS, TPL_CALLBACK},
        TplCase{"NotifyTplOfHighLevel", TPL_APPLICATION,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  EFI_EVENT E = nullptr;
                  // This misuse is refused with an error status, unlike the pool and page
                  // allocations above TPL_NOTIFY, which are reported and still succeed.
                  return Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Nothing, nullptr, &E);
                },
                "CreateEvent", "a notify TPL of TPL_HIGH_LEVEL is not supported", EFI_INVALID_PARAMETER, TPL_APPLICATION},
        TplCase{"PoolAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) { return AllocateAndFree (Bs); },
                "AllocatePool", "called at TPL_HIGH_LEVEL, above TPL_NOTIFY", EFI_SUCCESS, TPL_HIGH_LEVEL},
        TplCase{"PoolAtNotify", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) { return AllocateAndFree (Bs); },
                nullptr, nullptr, EFI_SUCCESS, TPL_NOTIFY},
        TplCase{"PagesAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  EFI_PHYSICAL_ADDRESS A = 0;
                  return Bs->AllocatePages (AllocateAnyPages, EfiBootServicesData, 1, &A);
                },
                "AllocatePages", "above TPL_NOTIFY", EFI_SUCCESS, TPL_HIGH_LEVEL},
        TplCase{"LocateProtocolAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  void *I = nullptr;
                  // The test body installs no such protocol, so EFI_NOT_FOUND is the ordinary
                  // result of the search. The TPL finding comes in addition to it and does not
                  // change the status.
                  return Bs->LocateProtocol (const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &I);
                },
                "LocateProtocol", "above TPL_NOTIFY", EFI_NOT_FOUND, TPL_HIGH_LEVEL},
        TplCase{"InstallProtocolAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  // Static because the protocol database keeps the interface pointer, and the
                  // installation outlives this lambda's stack frame.
                  static UINT8 Iface;
                  EFI_HANDLE H = nullptr;
                  return Bs->InstallProtocolInterface (&H, const_cast<EFI_GUID *>(&gStrictProtocolGuid), EFI_NATIVE_INTERFACE, &Iface);
                },
                "InstallProtocolInterface", "above TPL_NOTIFY", EFI_SUCCESS, TPL_HIGH_LEVEL},
        TplCase{"VariableAboveCallback", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *Rt) {
                  UINT8 Data = 0;
                  UINTN Size = 1;
                  // The test body stores "Strict" with one byte, so Size 1 is exactly enough and
                  // the read succeeds although it is reported. The limit for variables is one
                  // named level lower than for pool: TPL_CALLBACK, not TPL_NOTIFY.
                  return Rt->GetVariable (const_cast<CHAR16 *>(u"Strict"), const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &Size, &Data);
                },
                "GetVariable", "called at TPL_NOTIFY, above TPL_CALLBACK", EFI_SUCCESS, TPL_NOTIFY},
        TplCase{"VariableAtCallback", TPL_CALLBACK,
                [] (EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *Rt) {
                  UINT8 Data = 0;
                  UINTN Size = 1;
                  // The same read at the limit itself. It must leave no finding, which shows that
                  // the rule is "above TPL_CALLBACK" and not "at or above".
                  return Rt->GetVariable (const_cast<CHAR16 *>(u"Strict"), const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &Size, &Data);
                },
                nullptr, nullptr, EFI_SUCCESS, TPL_CALLBACK},
        TplCase{"ProbeOfTheCurrentTpl", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  // The common way to learn the current TPL. The inner call runs first, so the
                  // level goes from TPL_NOTIFY to TPL_HIGH_LEVEL and straight back; both steps are
                  // in the legal direction and must not be reported.
                  Bs->RestoreTPL (Bs->RaiseTPL (TPL_HIGH_LEVEL));
                  return EFI_STATUS (EFI_SUCCESS);
                },
                nullptr, nullptr, EFI_SUCCESS, TPL_NOTIFY}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

// ---- Exit boot services ----------------------------------------------------------

// Every boot service a module could still reach through a kept table pointer.
struct GoneCase {
  // Used three times: as the test's name, as the service expected in the finding, and as the start
  // of the expected finding text. It must match the service's real name letter for letter.
  const char *Service;
  std::function<EFI_STATUS (EFI_BOOT_SERVICES *)> Do;
};
void PrintTo (const GoneCase &C, std::ostream *Os) { *Os << C.Service; }

class AfterExitBootServices : public testing::TestWithParam<GoneCase> {};

// Looks first at what the exit did to the system table and the interrupt state, then calls through
// the pointer saved earlier. Each case gets a platform of its own, so the single finding can come
// only from that call.
TEST_P (AfterExitBootServices, AKeptTableReachesOnlyARefusal)
{
  Platform P;
  // Saved before the exit, because the table's own BootServices pointer is null afterwards.
  EFI_BOOT_SERVICES *Kept = P.SystemTable ()->BootServices;
  EFI_HANDLE Image = P.CreateImageHandle ("Keeper");
  P.ExitBootServices ();

  const EFI_SYSTEM_TABLE *St = P.SystemTable ();
  EXPECT_EQ (St->BootServices, nullptr);
  EFI_SYSTEM_TABLE Copy = *St;  // the CRC covers the table as it is now
  // A table header's CRC is computed with the CRC field itself set to zero, so the copy clears it
  // before hashing. The copy is taken after BootServices became null; a CRC left over from before
  // that change would not match.
  Copy.Hdr.CRC32 = 0;
  EXPECT_EQ (St->Hdr.CRC32, Crc32 (&Copy, sizeof Copy));
  EXPECT_FALSE (P.InterruptsEnabled ());

  // While In is alive, calls are charged to this image. That is where the "Keeper" in the
  // finding's Module and text comes from.
  Platform::ModuleScope In (P, Image);
  EXPECT_EQ (GetParam ().Do (Kept), EFI_UNSUPPORTED);
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ().front ();
  EXPECT_EQ (F.Service, GetParam ().Service);
  EXPECT_EQ (F.Module, "Keeper");
  EXPECT_THAT (F.What, HasSubstr ("boot services have ended"));
  EXPECT_NE (F.ReturnAddress, 0u);
  EXPECT_THAT (FindingText (F), HasSubstr (std::string (GetParam ().Service) + " from Keeper at TPL_APPLICATION (returns to "));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, AfterExitBootServices,
    testing::Values (
        GoneCase{"AllocatePool", [] (EFI_BOOT_SERVICES *Bs) {
                   void *B = nullptr;
                   return Bs->AllocatePool (EfiBootServicesData, 8, &B);
                 }},
        GoneCase{"CreateEvent", [] (EFI_BOOT_SERVICES *Bs) {
                   EFI_EVENT E = nullptr;
                   return Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &E);
                 }},
        GoneCase{"LocateProtocol", [] (EFI_BOOT_SERVICES *Bs) {
                   void *I = nullptr;
                   return Bs->LocateProtocol (const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &I);
                 }},
        GoneCase{"InstallProtocolInterface", [] (EFI_BOOT_SERVICES *Bs) {
                   static UINT8 Iface;
                   EFI_HANDLE H = nullptr;
                   return Bs->InstallProtocolInterface (&H, const_cast<EFI_GUID *>(&gStrictProtocolGuid), EFI_NATIVE_INTERFACE, &Iface);
                 }},
        GoneCase{"RaiseTPL", [] (EFI_BOOT_SERVICES *Bs) {
                   // RaiseTPL returns a TPL and not a status, so these two checks are the real
                   // test of the refusal. The EFI_UNSUPPORTED returned by hand below only
                   // satisfies the check that the cases share.
                   EXPECT_EQ (Bs->RaiseTPL (TPL_HIGH_LEVEL), EFI_TPL (TPL_APPLICATION));
                   EXPECT_EQ (Platform::Current ().CurrentTpl (), EFI_TPL (TPL_APPLICATION)) << "nothing raised";
                   return EFI_STATUS (EFI_UNSUPPORTED);
                 }}),
    [] (const auto &Info) { return std::string (Info.param.Service); });

TEST (ExitBootServices, RuntimeServicesStayAndLeaveNoFinding)
{
  Platform P;
  // Runtime access is what keeps a variable readable once boot services have ended. UEFI requires
  // boot access to be set along with it.
  P.SetVariable (u"Kept", gStrictProtocolGuid, {7}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  P.ExitBootServices ();
  UINT8 Data = 0;
  UINTN Size = 1;
  EXPECT_EQ (P.SystemTable ()->RuntimeServices->GetVariable (const_cast<CHAR16 *>(u"Kept"), const_cast<EFI_GUID *>(&gStrictProtocolGuid),
                                                             nullptr, &Size, &Data),
             EFI_SUCCESS);
  EXPECT_EQ (Data, 7);
  EXPECT_TRUE (P.Findings ().empty ());
}

// The before-exit group may still allocate; the exit group may not, and a
// stale map key leaves boot services as they were.
struct ExitRun {
  // Names in the order the notifications ran, gathered over both ExitBootServices calls and not
  // cleared between them.
  std::vector<std::string> Ran;
  // Both start as EFI_NOT_READY, which neither allocation is expected to return, so a notification
  // that did not run cannot pass for one that did.
  EFI_STATUS               BeforePool = EFI_NOT_READY, ExitPool = EFI_NOT_READY;
};

// The allocation has two purposes: its status shows that pool is still open to this group, and its
// effect on the memory map makes the caller's key out of date.
VOID EFIAPI BeforeExit (EFI_EVENT, VOID *Context)
{
  auto *R = static_cast<ExitRun *>(Context);
  R->Ran.push_back ("before");
  void *B = nullptr;
  R->BeforePool = Platform::Current ().BootServices ()->AllocatePool (EfiBootServicesData, 16, &B);
}

// Makes the same allocation as BeforeExit from the other group, so the group is the only
// difference between the two statuses. A notify function returns nothing, hence the status is left
// in the context.
VOID EFIAPI AtExit (EFI_EVENT, VOID *Context)
{
  auto *R = static_cast<ExitRun *>(Context);
  R->Ran.push_back ("exit");
  void *B = nullptr;
  R->ExitPool = Platform::Current ().BootServices ()->AllocatePool (EfiBootServicesData, 16, &B);
}

// Exits twice with the same events. The first call has a key that was read before BeforeExit
// allocated and is refused; the second has a key read after that and goes through. Findings are
// counted after each call, so each one is tied to its cause.
TEST (ExitBootServices, BeforeGroupAllocatesExitGroupIsRefusedAndTheMapKeyIsChecked)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  ExitRun R;
  EFI_EVENT E1 = nullptr, E2 = nullptr;
  // The exit event is created before the before-exit one, the reverse of the order in which they
  // must run. Creation order therefore cannot produce the expected result by accident.
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AtExit, &R, &gEfiEventExitBootServicesGuid, &E1), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BeforeExit, &R, &gEfiEventBeforeExitBootServicesGuid, &E2), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ (Bs->AllocatePages (AllocateAnyPages, EfiRuntimeServicesData, 2, &Page), EFI_SUCCESS);
  UINTN Size = 0, Key = 0, DescSize = 0;
  UINT32 Version = 0;
  // The usual two-step use of GetMemoryMap: a call with size 0 fails but reports the bytes needed.
  ASSERT_EQ (Bs->GetMemoryMap (&Size, nullptr, &Key, &DescSize, &Version), EFI_BUFFER_TOO_SMALL);
  // The single AllocatePages call so far makes a single descriptor.
  ASSERT_EQ (Size, sizeof (EFI_MEMORY_DESCRIPTOR));
  std::vector<EFI_MEMORY_DESCRIPTOR> Map (2);
  Size = Map.size () * sizeof (EFI_MEMORY_DESCRIPTOR);
  ASSERT_EQ (Bs->GetMemoryMap (&Size, Map.data (), &Key, &DescSize, &Version), EFI_SUCCESS);
  EXPECT_EQ (Key, P.MemoryMapKey ());
  EXPECT_EQ (DescSize, sizeof (EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ (Map[0].PhysicalStart, Page);
  EXPECT_EQ (Map[0].NumberOfPages, 2u);
  EXPECT_EQ (Map[0].Type, UINT32 (EfiRuntimeServicesData));

  // The before-exit notification allocates: the key goes stale.
  EFI_HANDLE Image = P.CreateImageHandle ("Loader");
  // The key was current when the call was made. It is compared only after the before group has
  // run, so a loader has to be ready to read the map again and retry.
  EXPECT_EQ (Bs->ExitBootServices (Image, Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ (R.Ran, std::vector<std::string> ({"before"}));
  EXPECT_EQ (R.BeforePool, EFI_SUCCESS);
  // The refusal has to leave boot services running; the retry below depends on it to read a new
  // map.
  EXPECT_FALSE (P.BootServicesEnded ());
  ASSERT_EQ (P.Findings ().size (), 1u);
  EXPECT_EQ (P.Findings ()[0].Service, "ExitBootServices");
  EXPECT_THAT (P.Findings ()[0].What, HasSubstr ("is not the current one"));

  // With the current key: the exit group runs once, its allocation refused.
  ASSERT_EQ (Bs->GetMemoryMap (&Size, Map.data (), &Key, &DescSize, &Version), EFI_SUCCESS);
  EXPECT_EQ (Bs->ExitBootServices (Image, Key), EFI_SUCCESS);
  EXPECT_EQ (R.Ran, std::vector<std::string> ({"before", "exit"})) << "the before group runs on the first call only";
  EXPECT_EQ (R.ExitPool, EFI_UNSUPPORTED);
  EXPECT_TRUE (P.BootServicesEnded ());
  // The first finding, about the old key, is still in the list. The successful exit adds one more,
  // for the allocation in AtExit.
  ASSERT_EQ (P.Findings ().size (), 2u);
  EXPECT_EQ (P.Findings ()[1].Service, "AllocatePool");
  EXPECT_THAT (P.Findings ()[1].What, HasSubstr ("may not be used in an exit-boot-services notification"));
}

// ---- The smaller rules: reinstall, multiple uninstall, group signals, variables ----

EFI_GUID gFirstGuid = {0x3C0B7E21, 0x6A4D, 0x4F19, {0x8E, 0x11, 0x42, 0x9A, 0x05, 0xD3, 0x6B, 0x01}};
// The four GUIDs differ only in their last byte, so a lookup that compares less than the whole
// GUID would mix them up. They are not const because the boot services take plain EFI_GUID
// pointers.
EFI_GUID gSecondGuid = {0x3C0B7E21, 0x6A4D, 0x4F19, {0x8E, 0x11, 0x42, 0x9A, 0x05, 0xD3, 0x6B, 0x02}};
EFI_GUID gThirdGuid = {0x3C0B7E21, 0x6A4D, 0x4F19, {0x8E, 0x11, 0x42, 0x9A, 0x05, 0xD3, 0x6B, 0x03}};
// Not installed by the tests here, so that a request for it has to miss.
EFI_GUID gAbsentGuid = {0x3C0B7E21, 0x6A4D, 0x4F19, {0x8E, 0x11, 0x42, 0x9A, 0x05, 0xD3, 0x6B, 0x04}};

// The protocols on a handle in the order ProtocolsPerHandle gives them, by name.
std::vector<std::string> ProtocolsOn (EFI_BOOT_SERVICES *Bs, EFI_HANDLE H)
{
  EFI_GUID **Buffer = nullptr;
  UINTN Count = 0;
  EXPECT_EQ (Bs->ProtocolsPerHandle (H, &Buffer, &Count), EFI_SUCCESS);
  std::vector<std::string> Out;
  for (UINTN K = 0; K < Count; K++) {
    Out.push_back (GuidName (*Buffer[K]));
  }
  // ProtocolsPerHandle allocates the array from pool and leaves it to the caller to free. After a
  // failed call Buffer is still null and Count 0, so the loop and the free are both skipped.
  if (Buffer != nullptr) {
    EXPECT_EQ (Bs->FreePool (Buffer), EFI_SUCCESS);
  }
  return Out;
}

// Keeps the order LocateHandle gives, which the reinstall and uninstall tests compare. There is
// room for eight handles, well above the two used here; a failure, a protocol without handles
// included, becomes an empty list.
std::vector<EFI_HANDLE> HandlesByProtocol (EFI_BOOT_SERVICES *Bs, EFI_GUID &Guid)
{
  std::vector<EFI_HANDLE> Out (8);
  UINTN Size = Out.size () * sizeof (EFI_HANDLE);
  if (Bs->LocateHandle (ByProtocol, &Guid, nullptr, &Size, Out.data ()) != EFI_SUCCESS) {
    return {};
  }
  // Size comes back as the bytes written, so it is divided by the handle size: two handles shrink
  // the list from 8 entries to 2.
  Out.resize (Size / sizeof (EFI_HANDLE));
  return Out;
}

// Turns GUIDs into text with the same GuidName that ProtocolsOn uses, so the two lists can be
// compared directly and a mismatch prints names instead of pointers.
std::vector<std::string> Names (const std::vector<EFI_GUID *> &List)
{
  std::vector<std::string> Out;
  for (EFI_GUID *G : List) {
    Out.push_back (GuidName (*G));
  }
  return Out;
}

// A handle with three protocols, and a later handle that carries the second
// one as well; a notification registered for each protocol records its runs.
struct ThreeProtocols {
  // Uses EXPECT throughout, because googletest's fatal ASSERT forms return from the function and
  // cannot be used in a constructor.
  ThreeProtocols ()
  {
    // H is null on entry, so the call creates the handle. The pairs fix the starting order first,
    // second, third, and the null at the end closes the variable argument list.
    EXPECT_EQ (Bs->InstallMultipleProtocolInterfaces (&H, &gFirstGuid, &A, &gSecondGuid, &B, &gThirdGuid, &C, nullptr), EFI_SUCCESS);
    // Installed after H got its own copy, so a search for the second protocol lists H before
    // LaterHandle until something is reinstalled.
    LaterHandle = P.InstallProtocol (gSecondGuid, &Later);
    EFI_GUID *All[] = {&gFirstGuid, &gSecondGuid, &gThirdGuid};
    // Registered only after the installs above, so Runs starts empty and holds just what a test
    // causes later.
    for (size_t K = 0; K < 3; K++) {
      EXPECT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Probes[K], &Events[K]), EFI_SUCCESS);
      EXPECT_EQ (Bs->RegisterProtocolNotify (All[K], Events[K], &Keys[K]), EFI_SUCCESS);
    }
  }

  // Must stay declared before Bs: members are initialized in declaration order, and the
  // initializer of Bs calls into P.
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  EFI_HANDLE H = nullptr, LaterHandle = nullptr;
  // Only the addresses matter, each standing for one interface. The constructor does not install
  // Other, so tests can pass it as an interface that is not on the handle.
  UINT8 A = 1, B = 2, C = 3, Later = 4, Other = 5;
  std::vector<NotifyRun> Runs;
  Probe Probes[3] = {{&Runs, "First"}, {&Runs, "Second"}, {&Runs, "Third"}};
  EFI_EVENT Events[3] = {};
  void *Keys[3] = {};
};

// A reinstall is an uninstall and an install: the interface becomes the
// handle's last and the protocol's newest installation, and the
// notifications run as for an install.
struct ReinstallCase {
  const char *Title;
  int         Which;       // 0..2: the protocol reinstalled
  bool        WrongOld;    // names an interface that is not the installed one
  bool        SameAgain;   // reinstalls the installed interface itself
  std::vector<int> Order;  // the handle's protocols afterwards
};
void PrintTo (const ReinstallCase &C, std::ostream *Os) { *Os << C.Title; }

struct Reinstall : ThreeProtocols, testing::TestWithParam<ReinstallCase> {};

TEST_P (Reinstall, MovesTheInterfaceToTheEndAndNotifiesAsAnInstall)
{
  const ReinstallCase &Case = GetParam ();
  EFI_GUID *All[] = {&gFirstGuid, &gSecondGuid, &gThirdGuid};
  UINT8 *Installed[] = {&A, &B, &C};
  UINT8 Fresh = 9;
  EFI_GUID *G = All[Case.Which];
  void *Old = Case.WrongOld ? &Other : Installed[Case.Which];
  void *New = Case.SameAgain ? Installed[Case.Which] : &Fresh;
  // False only for the case that names the wrong old interface. The checks below then expect the
  // untouched state: the same order, the same interface, no notification and nothing new under the
  // key.
  const bool Done = !Case.WrongOld;

  EXPECT_EQ (Bs->ReinstallProtocolInterface (H, G, Old, New), Done ? EFI_SUCCESS : EFI_NOT_FOUND);

  std::vector<EFI_GUID *> Order;
  // Order holds indexes into All: {1, 2, 0} stands for second, third, first.
  for (int K : Case.Order) {
    Order.push_back (All[K]);
  }
  EXPECT_EQ (ProtocolsOn (Bs, H), Names (Order));
  void *Now = nullptr;
  EXPECT_EQ (Bs->HandleProtocol (H, G, &Now), EFI_SUCCESS);
  EXPECT_EQ (Now, Done ? New : Installed[Case.Which]);
  // The second protocol is the one that two handles carry, so it is the only one where a reinstall
  // can change the order between handles.
  if (Case.Which == 1) {
    // Installed again after the later handle's: LocateHandle and
    // LocateProtocol now find that one first.
    const std::vector<EFI_HANDLE> Expected = Done ? std::vector<EFI_HANDLE>{LaterHandle, H} : std::vector<EFI_HANDLE>{H, LaterHandle};
    EXPECT_EQ (HandlesByProtocol (Bs, gSecondGuid), Expected);
    void *First = nullptr;
    EXPECT_EQ (Bs->LocateProtocol (&gSecondGuid, nullptr, &First), EFI_SUCCESS);
    EXPECT_EQ (First, Done ? static_cast<void *>(&Later) : static_cast<void *>(&B));
  }

  // The protocol's notification ran once; its key hands out the new
  // interface on this handle, once.
  EXPECT_EQ (Names (Runs), Done ? std::vector<std::string>{Probes[Case.Which].Name} : std::vector<std::string>{});
  void *Fresh1 = nullptr;
  EXPECT_EQ (Bs->LocateProtocol (G, Keys[Case.Which], &Fresh1), Done ? EFI_SUCCESS : EFI_NOT_FOUND);
  // Also checks the output of a failed search, which must leave the pointer null.
  EXPECT_EQ (Fresh1, Done ? New : nullptr);
  EXPECT_EQ (Bs->LocateProtocol (G, Keys[Case.Which], &Fresh1), EFI_NOT_FOUND);
  EXPECT_TRUE (P.Findings ().empty ()) << FindingText (P.Findings ().front ());
}

// Reinstalling index 0 of {0, 1, 2} takes it out and appends it, giving {1, 2, 0}. For the last
// protocol the order is the same before and after, so there the new interface and the notification
// have to show that something happened. Passing the installed interface again still counts as a
// full reinstall, with the move and the notification.
INSTANTIATE_TEST_SUITE_P (Cases, Reinstall,
                          testing::Values (ReinstallCase{"FirstOfThree", 0, false, false, {1, 2, 0}},
                                           ReinstallCase{"SecondOfThree", 1, false, false, {0, 2, 1}},
                                           ReinstallCase{"LastOfThree", 2, false, false, {0, 1, 2}},
                                           ReinstallCase{"TheSameInterfaceAgain", 0, false, true, {1, 2, 0}},
                                           ReinstallCase{"NotTheInstalledInterface", 1, true, false, {0, 1, 2}}),
                          [] (const auto &Info) { return std::string (Info.param.Title); });

// A handle disappears with its last protocol, so a reinstall done as a plain uninstall and install
// would lose H in between. As a plain TEST this does not use the Reinstall fixture and builds its
// own platform; the parameterized suite is registered as Cases/Reinstall, so the names do not
// collide.
TEST (Reinstall, TheOnlyProtocolOfAHandleKeepsTheHandle)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  UINT8 Old = 1, New = 2;
  EFI_HANDLE H = P.InstallProtocol (gFirstGuid, &Old);
  ASSERT_EQ (Bs->ReinstallProtocolInterface (H, &gFirstGuid, &Old, &New), EFI_SUCCESS);
  EXPECT_EQ (ProtocolsOn (Bs, H), Names ({&gFirstGuid}));
  EXPECT_EQ (P.HandleInterface (H, gFirstGuid), &New);
}

// UninstallMultipleProtocolInterfaces takes every pair or none: a pair that
// cannot be uninstalled (not on the handle, or given a second time) refuses
// the call, and the handle is exactly as before, order and all, with no
// notification run. A refusal is a finding.
struct UninstallCase {
  const char *Title;
  std::function<EFI_STATUS (ThreeProtocols &)> Do;
  EFI_STATUS  Status;
  std::vector<EFI_GUID *> Left;  // the handle's protocols afterwards (empty: the handle is gone)
  const char *Finding;           // a part of the finding's text, null: none
};
void PrintTo (const UninstallCase &C, std::ostream *Os) { *Os << C.Title; }

struct UninstallMultiple : testing::TestWithParam<UninstallCase> {
  // googletest makes a new fixture object for each case, so every case starts with all three
  // protocols in place.
  ThreeProtocols T;
};

// Runs the case's call and compares the handle with Left. After a refusal it also looks at the
// interfaces and at the order across handles, because a call that removed some pairs and put them
// back could leave the same set of protocols and still have disturbed something.
TEST_P (UninstallMultiple, TakesEveryPairOrNoneAndARefusalIsAFinding)
{
  const UninstallCase &Case = GetParam ();
  EFI_BOOT_SERVICES *Bs = T.Bs;

  EXPECT_EQ (Case.Do (T), Case.Status);
  if (Case.Left.empty ()) {
    void *I = nullptr;
    // EFI_INVALID_PARAMETER is the answer for a handle that no longer exists. A live handle that
    // merely lacks the protocol would give EFI_UNSUPPORTED.
    EXPECT_EQ (Bs->HandleProtocol (T.H, &gFirstGuid, &I), EFI_INVALID_PARAMETER) << "the handle is gone";
  } else {
    EXPECT_EQ (ProtocolsOn (Bs, T.H), Names (Case.Left));
  }
  if (Case.Status != EFI_SUCCESS) {
    EXPECT_EQ (T.P.HandleInterface (T.H, gFirstGuid), &T.A);
    EXPECT_EQ (T.P.HandleInterface (T.H, gSecondGuid), &T.B);
    EXPECT_EQ (T.P.HandleInterface (T.H, gThirdGuid), &T.C);
    // Had the second protocol been removed and installed again, H would now come after
    // LaterHandle, as it does after a reinstall.
    EXPECT_EQ (HandlesByProtocol (Bs, gSecondGuid), (std::vector<EFI_HANDLE>{T.H, T.LaterHandle})) << "nothing was installed again";
  }
  EXPECT_TRUE (T.Runs.empty ()) << "an uninstall notifies nobody; nothing was put back";

  if (Case.Finding == nullptr) {
    EXPECT_TRUE (T.P.Findings ().empty ()) << FindingText (T.P.Findings ().front ());
    return;
  }
  ASSERT_EQ (T.P.Findings ().size (), 1u);
  const Finding &F = T.P.Findings ().front ();
  EXPECT_EQ (F.Service, "UninstallMultipleProtocolInterfaces");
  EXPECT_THAT (F.What, HasSubstr (Case.Finding));
  EXPECT_THAT (F.What, HasSubstr ("refused with EFI_INVALID_PARAMETER"));
  EXPECT_NE (F.ReturnAddress, 0u) << "placed at the caller";
}

// The cases differ in where the bad pair stands and why it is bad: repeated, wrong interface,
// missing protocol, or an interface that belongs to another handle. The two good cases show that
// pairs may come in another order than they were installed in, and that taking all of them removes
// the handle.
INSTANTIATE_TEST_SUITE_P (
    Cases, UninstallMultiple,
    testing::Values (
        UninstallCase{"APairGivenTwice",
                      [] (ThreeProtocols &T) { return T.Bs->UninstallMultipleProtocolInterfaces (T.H, &gFirstGuid, &T.A, &gFirstGuid, &T.A, nullptr); },
                      EFI_INVALID_PARAMETER, {&gFirstGuid, &gSecondGuid, &gThirdGuid}, "is given twice"},
        UninstallCase{"APairGivenTwiceAroundAnother",
                      [] (ThreeProtocols &T) {
                        // Each pair is valid when looked at alone, and the repeated one is not
                        // next to its twin. Comparing only neighbouring pairs would miss it.
                        return T.Bs->UninstallMultipleProtocolInterfaces (T.H, &gSecondGuid, &T.B, &gThirdGuid, &T.C, &gSecondGuid, &T.B, nullptr);
                      },
                      EFI_INVALID_PARAMETER, {&gFirstGuid, &gSecondGuid, &gThirdGuid}, "is given twice"},
        UninstallCase{"AWrongInterfaceAfterGoodPairs",
                      [] (ThreeProtocols &T) {
                        // Two good pairs come before the bad one, so uninstalling pair by pair
                        // until the first error would already have taken them.
                        return T.Bs->UninstallMultipleProtocolInterfaces (T.H, &gFirstGuid, &T.A, &gSecondGuid, &T.B, &gThirdGuid, &T.Other, nullptr);
                      },
                      EFI_INVALID_PARAMETER, {&gFirstGuid, &gSecondGuid, &gThirdGuid}, "is not on the handle"},
        UninstallCase{"AProtocolTheHandleDoesNotCarry",
                      [] (ThreeProtocols &T) { return T.Bs->UninstallMultipleProtocolInterfaces (T.H, &gThirdGuid, &T.C, &gAbsentGuid, &T.C, nullptr); },
                      EFI_INVALID_PARAMETER, {&gFirstGuid, &gSecondGuid, &gThirdGuid}, "is not on the handle"},
        UninstallCase{"TheInterfaceOfAnotherHandle",
                      [] (ThreeProtocols &T) { return T.Bs->UninstallMultipleProtocolInterfaces (T.H, &gSecondGuid, &T.Later, nullptr); },
                      EFI_INVALID_PARAMETER, {&gFirstGuid, &gSecondGuid, &gThirdGuid}, "is not on the handle"},
        UninstallCase{"TwoOfThree",
                      [] (ThreeProtocols &T) { return T.Bs->UninstallMultipleProtocolInterfaces (T.H, &gThirdGuid, &T.C, &gFirstGuid, &T.A, nullptr); },
                      EFI_SUCCESS, {&gSecondGuid}, nullptr},
        UninstallCase{"AllThree",
                      [] (ThreeProtocols &T) {
                        // No protocol is left, so the handle goes too, which the empty Left stands
                        // for.
                        return T.Bs->UninstallMultipleProtocolInterfaces (T.H, &gFirstGuid, &T.A, &gSecondGuid, &T.B, &gThirdGuid, &T.C, nullptr);
                      },
                      EFI_SUCCESS, {}, nullptr}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

// Signalling a group member that is already signalled, its notification not
// yet run, does nothing: the group is not signalled again. A member signalled
// while another is pending signals the group, and the pending one still runs
// once.
struct GroupSignalCase {
  const char *Title;
  // Runs with the TPL at TPL_CALLBACK, where the callback member stays
  // pending and the notify member runs at once.
  std::function<void (EFI_BOOT_SERVICES *, EFI_EVENT Callback, EFI_EVENT Notify, EFI_EVENT Plain)> Do;
  std::vector<std::string> Runs;  // once the TPL is back at TPL_APPLICATION
  bool PlainSignalledAgain;       // the plain member is signalled after its first check
};
void PrintTo (const GroupSignalCase &C, std::ostream *Os) { *Os << C.Title; }

class GroupSignal : public testing::TestWithParam<GroupSignalCase> {};

// Three members share a group: one notified at TPL_CALLBACK, one at TPL_NOTIFY and one without a
// function. The body first brings them to a known state, with Callback pending, Notify run once
// and Plain's signal used up, and only then lets the case act.
TEST_P (GroupSignal, APendingMemberDoesNotSignalItsGroupAgain)
{
  const GroupSignalCase &Case = GetParam ();
  // The case that signals the whole group spells out the same GUID in its lambda. The two must
  // stay equal, or that case would signal a group without members.
  static const EFI_GUID Group = {0x6F1B2C3D, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe Callback{&Runs, "Callback"}, Notify{&Runs, "Notify"};
  EFI_EVENT Ec = nullptr, En = nullptr, Plain = nullptr;
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Callback, &Group, &Ec), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &Notify, &Group, &En), EFI_SUCCESS);
  // An event without type or function only holds a signalled state, so CheckEvent on it tells
  // whether the group was signalled.
  ASSERT_EQ (Bs->CreateEventEx (0, 0, nullptr, nullptr, &Group, &Plain), EFI_SUCCESS);

  // A notification waits until the TPL is below its own level. Staying at TPL_CALLBACK holds the
  // callback member back, while the one at TPL_NOTIFY can still interrupt.
  EFI_TPL Old = Bs->RaiseTPL (TPL_CALLBACK);
  ASSERT_EQ (Bs->SignalEvent (Ec), EFI_SUCCESS);
  ASSERT_EQ (Names (Runs), std::vector<std::string>{"Notify"}) << "the callback member is pending";
  // A successful CheckEvent clears the signalled state. This makes the check after the case
  // meaningful: it succeeds only if the case signalled the group again.
  ASSERT_EQ (Bs->CheckEvent (Plain), EFI_SUCCESS);
  Case.Do (Bs, Ec, En, Plain);
  // Lowering the TPL lets the pending Callback run, which is why it comes last in each expected
  // list.
  Bs->RestoreTPL (Old);

  EXPECT_EQ (Names (Runs), Case.Runs);
  EXPECT_EQ (Bs->CheckEvent (Plain), Case.PlainSignalledAgain ? EFI_SUCCESS : EFI_NOT_READY);
  EXPECT_TRUE (P.Findings ().empty ()) << "not a refusal";
}

// In {"Notify", "Notify", "Callback"} the first Notify comes from the body's own signal and the
// second from the case. Callback appears once, since it was still pending from the first signal.
// Where the pending member itself is signalled, the second Notify is missing.
INSTANTIATE_TEST_SUITE_P (
    Cases, GroupSignal,
    testing::Values (
        GroupSignalCase{"PendingMemberSignalledAgain",
                        [] (EFI_BOOT_SERVICES *Bs, EFI_EVENT Ec, EFI_EVENT, EFI_EVENT) {
                          // Both calls report success although they change nothing, so a caller
                          // cannot tell from the status that its signal was absorbed.
                          EXPECT_EQ (Bs->SignalEvent (Ec), EFI_SUCCESS);
                          EXPECT_EQ (Bs->SignalEvent (Ec), EFI_SUCCESS);
                        },
                        {"Notify", "Callback"}, false},
        GroupSignalCase{"PendingMemberSignalledByTheHost",
                        [] (EFI_BOOT_SERVICES *, EFI_EVENT Ec, EFI_EVENT, EFI_EVENT) {
                          // Goes through the platform's host-side call instead of the boot
                          // services table; the rule for a pending member has to hold there too.
                          EXPECT_EQ (Platform::Current ().SignalEvent (Ec), EFI_SUCCESS);
                        },
                        {"Notify", "Callback"}, false},
        GroupSignalCase{"AnotherMemberSignalledWhileOneIsPending",
                        [] (EFI_BOOT_SERVICES *Bs, EFI_EVENT, EFI_EVENT En, EFI_EVENT) { EXPECT_EQ (Bs->SignalEvent (En), EFI_SUCCESS); },
                        {"Notify", "Notify", "Callback"}, true},
        GroupSignalCase{"ThePlainMemberSignalledWhileOneIsPending",
                        [] (EFI_BOOT_SERVICES *Bs, EFI_EVENT, EFI_EVENT, EFI_EVENT Plain) {
                          EXPECT_EQ (Bs->SignalEvent (Plain), EFI_SUCCESS);
                        },
                        {"Notify", "Notify", "Callback"}, true},
        GroupSignalCase{"TheWholeGroupSignalledWhileOneIsPending",
                        [] (EFI_BOOT_SERVICES *, EFI_EVENT, EFI_EVENT, EFI_EVENT) {
                          static const EFI_GUID Group = {0x6F1B2C3D, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
                          // Names the group and no member, so the pending Callback does not hold
                          // it back: Notify runs again and Plain is signalled again.
                          Platform::Current ().SignalEventGroup (Group);
                        },
                        {"Notify", "Notify", "Callback"}, true}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

// A group member's signal that has run may be given again: the group runs
// again.
TEST (GroupSignal, AMemberWhoseNotificationRanSignalsItsGroupAgain)
{
  // Ends in 0xFA where the group of the test above ends in 0xF9, so the two are different groups.
  static const EFI_GUID Group = {0x6F1B2C3D, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xFA}};
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe A{&Runs, "A"}, B{&Runs, "B"};
  EFI_EVENT Ea = nullptr, Eb = nullptr;
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &A, &Group, &Ea), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &B, &Group, &Eb), EFI_SUCCESS);
  // The TPL is TPL_APPLICATION here, so both notifications run before SignalEvent returns. Ea is
  // no longer pending at the second call, which is what separates this test from the one above.
  ASSERT_EQ (Bs->SignalEvent (Ea), EFI_SUCCESS);
  ASSERT_EQ (Bs->SignalEvent (Ea), EFI_SUCCESS);
  EXPECT_EQ (Names (Runs), (std::vector<std::string>{"A", "B", "A", "B"}));
}

// SetVariable on a variable created with non-volatile, boot and runtime
// access: a delete (no data) or write must name those attributes; a call
// with no access attributes deletes it whatever they are.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The same access bits without the non-volatile one: 0x6 against 0x7, so this differs from the
// stored attributes in a single bit.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct VariableCase {
  const char *Title;
  const char16_t *Name;  // u"Kept" is the stored variable
  UINT32      Attributes;
  // With 0 the test passes a null data pointer. Data is one byte long, so a case must not ask for
  // more than 1.
  UINTN       DataSize;  // of {9}
  EFI_STATUS  Status;
  // Optional, so that a deleted variable cannot be confused with one that exists and holds other
  // data.
  std::optional<std::vector<uint8_t>> After;  // "Kept" afterwards, nullopt: gone
  const char *Finding;                        // a part of the finding's text, null: none
};
void PrintTo (const VariableCase &C, std::ostream *Os) { *Os << C.Title; }

class SetVariableRule : public testing::TestWithParam<VariableCase> {};

// Makes one SetVariable call and then reads "Kept" back, whichever name the case used. The cases
// that name u"Missing" therefore also show that the stored variable was left alone.
TEST_P (SetVariableRule, DeletesOnlyWithTheVariablesAttributesOrNone)
{
  const VariableCase &Case = GetParam ();
  Platform P;
  EFI_RUNTIME_SERVICES *Rt = P.SystemTable ()->RuntimeServices;
  P.SetVariable (u"Kept", gStrictProtocolGuid, {1, 2, 3}, kNvBsRt);
  UINT8 Data = 9;

  EXPECT_EQ (Rt->SetVariable (const_cast<CHAR16 *>(Case.Name), const_cast<EFI_GUID *>(&gStrictProtocolGuid), Case.Attributes,
                              Case.DataSize, Case.DataSize != 0 ? &Data : nullptr),
             Case.Status);

  UINT8 Read[8] = {};
  UINTN Size = sizeof Read;
  UINT32 Attributes = 0;
  const EFI_STATUS Get = Rt->GetVariable (const_cast<CHAR16 *>(u"Kept"), const_cast<EFI_GUID *>(&gStrictProtocolGuid), &Attributes, &Size, Read);
  if (!Case.After) {
    EXPECT_EQ (Get, EFI_NOT_FOUND);
  } else {
    ASSERT_EQ (Get, EFI_SUCCESS);
    // Size now holds the stored length and not the buffer's: 3 when {1, 2, 3} survived, 1 after
    // {9} was written.
    EXPECT_EQ (std::vector<uint8_t> (Read, Read + Size), *Case.After);
    EXPECT_EQ (Attributes, kNvBsRt) << "the attributes never change";
  }

  if (Case.Finding == nullptr) {
    EXPECT_TRUE (P.Findings ().empty ()) << FindingText (P.Findings ().front ());
    return;
  }
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ().front ();
  EXPECT_EQ (F.Service, "SetVariable");
  EXPECT_THAT (F.What, HasSubstr (Case.Finding));
  // "Kept" is stored with 0x7 in every case, so this part of the text is fixed. The part that
  // varies, the operation or the attributes given, is in Case.Finding.
  EXPECT_THAT (F.What, HasSubstr ("has attributes 0x7, the call gives"));
  EXPECT_THAT (F.What, HasSubstr ("refused with EFI_INVALID_PARAMETER, the variable stays"));
  EXPECT_NE (F.ReturnAddress, 0u) << "placed at the caller";
}

// What decides is whether an access bit is given. Attributes 0 and 0x1 have none, so the variable
// is deleted, even when a data byte comes with the call. 0x2 and 0x6 have one but differ from the
// stored 0x7, so delete and write are both refused. A name that does not exist gives
// EFI_NOT_FOUND, an ordinary answer and no finding.
INSTANTIATE_TEST_SUITE_P (
    Cases, SetVariableRule,
    testing::Values (
        VariableCase{"DeleteWithTheSameAttributes", u"Kept", kNvBsRt, 0, EFI_SUCCESS, std::nullopt, nullptr},
        VariableCase{"DeleteWithOtherAttributes", u"Kept", kBsRt, 0, EFI_INVALID_PARAMETER, std::vector<uint8_t>{1, 2, 3},
                     "a delete of \"Kept\""},
        VariableCase{"DeleteWithBootAccessOnly", u"Kept", EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, EFI_INVALID_PARAMETER,
                     std::vector<uint8_t>{1, 2, 3}, "the call gives 0x2"},
        VariableCase{"AttributesZero", u"Kept", 0, 0, EFI_SUCCESS, std::nullopt, nullptr},
        VariableCase{"AttributesZeroWithData", u"Kept", 0, 1, EFI_SUCCESS, std::nullopt, nullptr},
        VariableCase{"NoAccessAttributes", u"Kept", EFI_VARIABLE_NON_VOLATILE, 0, EFI_SUCCESS, std::nullopt, nullptr},
        VariableCase{"WriteWithOtherAttributes", u"Kept", kBsRt, 1, EFI_INVALID_PARAMETER, std::vector<uint8_t>{1, 2, 3},
                     "a write of \"Kept\""},
        VariableCase{"WriteWithTheSameAttributes", u"Kept", kNvBsRt, 1, EFI_SUCCESS, std::vector<uint8_t>{9}, nullptr},
        VariableCase{"DeleteOfAVariableThatIsNotThere", u"Missing", kNvBsRt, 0, EFI_NOT_FOUND, std::vector<uint8_t>{1, 2, 3}, nullptr},
        VariableCase{"AttributesZeroForAVariableThatIsNotThere", u"Missing", 0, 0, EFI_NOT_FOUND, std::vector<uint8_t>{1, 2, 3},
                     nullptr}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

}  // namespace
}  // namespace kelvane::host::test
