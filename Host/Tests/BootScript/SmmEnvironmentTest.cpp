// The simulated SMM that modules reach: SMM base, SMST services over SMRAM
// and the SMM protocol database, with no firmware involved.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

namespace kelvane::host::test {
namespace {

// The last argument of SmmDriver's handle marks the image as an SMM module; DxeDriver goes without
// it. Tests make either one current with a ModuleScope, which decides how the services answer.
struct Smm : testing::Test {
  Platform        P;
  SmmEnvironment &Env = SmmEnvironment::Install (P);
  EFI_HANDLE      SmmDriver = P.CreateImageHandle ("SmmDriver", nullptr, 0, EfiRuntimeServicesCode, true);
  EFI_HANDLE      DxeDriver = P.CreateImageHandle ("DxeDriver");
  EFI_SMM_SYSTEM_TABLE2 *Smst = Env.Smst ();
};

TEST_F (Smm, BaseProtocolAnswersForTheRunningModule)
{
  auto *Base = static_cast<EFI_SMM_BASE2_PROTOCOL *> (P.FindProtocol (gEfiSmmBase2ProtocolGuid));
  ASSERT_EQ (Base, Env.SmmBase2 ());
  ASSERT_EQ (P.FindProtocol (gEfiSmmCommunicationProtocolGuid), Env.Communication ());
  // Installing again on the same platform gives back the existing environment.
  EXPECT_EQ (&SmmEnvironment::Install (P), &Env);

  struct Case {
    EFI_HANDLE Module;
    BOOLEAN    InSmm;
    EFI_STATUS Smst;
  };
  // Without a current module the answer is the same as for a DXE driver: not in SMM and no SMST.
  for (const Case &C : {Case{nullptr, FALSE, EFI_UNSUPPORTED}, Case{DxeDriver, FALSE, EFI_UNSUPPORTED},
                        Case{SmmDriver, TRUE, EFI_SUCCESS}}) {
    // Optional, because the first case has no module to enter. The scope ends with each pass,
    // before the next case begins.
    std::optional<Platform::ModuleScope> Scope;
    if (C.Module != nullptr) {
      Scope.emplace (P, C.Module);
    }
    // 2 is neither TRUE nor FALSE, so a call that succeeds without writing its result is noticed.
    BOOLEAN InSmm = 2;
    EFI_SMM_SYSTEM_TABLE2 *Table = nullptr;
    EXPECT_EQ (Base->InSmm (Base, &InSmm), EFI_SUCCESS);
    EXPECT_EQ (InSmm, C.InSmm);
    EXPECT_EQ (Base->GetSmstLocation (Base, &Table), C.Smst);
    // A refused call must leave the pointer null.
    EXPECT_EQ (Table, C.Smst == EFI_SUCCESS ? Smst : nullptr);
  }
  EXPECT_EQ (Smst->Hdr.Signature, UINT64 (SMM_SMST_SIGNATURE));
}

TEST_F (Smm, PoolComesFromTrackedSmram)
{
  void *A = nullptr;
  void *B = nullptr;
  ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, 24, &A), EFI_SUCCESS);
  ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesCode, 100, &B), EFI_SUCCESS);
  EXPECT_TRUE (Env.InSmram (A, 24));
  // The variable A lives on the host's stack; just the block it points to is in SMRAM.
  EXPECT_FALSE (Env.InSmram (&A));
  EXPECT_EQ (Env.SmramAllocations ().size (), 2u);
  EXPECT_TRUE (Env.Accessible (uintptr_t (A), 24));
  EXPECT_FALSE (Env.Accessible (uintptr_t (A), 25)) << "past the block";

  void *C = nullptr;
  // Boot services memory types are refused in SMM; the two allocations above use runtime types.
  EXPECT_EQ (Smst->SmmAllocatePool (EfiBootServicesData, 8, &C), EFI_INVALID_PARAMETER);
  // Arms the next call to fail. The request below is otherwise valid, so its status comes from the
  // fault.
  Env.FailCall ("SmmAllocatePool");
  EXPECT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, 8, &C), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (C, nullptr);

  EXPECT_EQ (Smst->SmmFreePool (A), EFI_SUCCESS);
  // Access is tied to the allocation: the address that was accessible above is refused once the
  // block is freed.
  EXPECT_FALSE (Env.Accessible (uintptr_t (A), 1));
  EXPECT_EQ (Smst->SmmFreePool (A), EFI_INVALID_PARAMETER);
  // The second free is refused and also counted, so a module's double free can be found
  // afterwards.
  EXPECT_EQ (Env.SmramDoubleFreeCount (), 1u);
  ASSERT_EQ (Env.SmramAllocations ().size (), 1u);
  EXPECT_EQ (Env.SmramAllocations ()[0].Buffer, B);

  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ (Smst->SmmAllocatePages (AllocateAnyPages, EfiRuntimeServicesData, 2, &Pages), EFI_SUCCESS);
  EXPECT_EQ (Pages & EFI_PAGE_MASK, 0u);
  // The page count must match the allocation, and the refused call leaves the block allocated for
  // the next line to free.
  EXPECT_EQ (Smst->SmmFreePages (Pages, 1), EFI_NOT_FOUND) << "not the size allocated";
  EXPECT_EQ (Smst->SmmFreePages (Pages, 2), EFI_SUCCESS);
}

// SMRAM as DXE memory: every byte handed out holds the fill, pool lies at 8
// mod 16 (also right after a page block), and a block freed and handed out
// again holds the fill, not what was written into it before.
TEST_F (Smm, SmramArrivesFilledAndPoolEightModSixteen)
{
  // Returns the index of the first byte that differs from the fill, or Size when there is none. An
  // empty block gives 0, which equals its size.
  auto FirstNotFresh = [] (const void *Buffer, size_t Size) {
    const auto *B = static_cast<const uint8_t *> (Buffer);
    return size_t (std::find_if (B, B + Size, [] (uint8_t V) { return V != FreshMemoryFill; }) - B);
  };
  EFI_PHYSICAL_ADDRESS Pages = 0;
  // These pages are not freed, so the pool blocks below are placed with a page block already
  // present.
  ASSERT_EQ (Smst->SmmAllocatePages (AllocateAnyPages, EfiRuntimeServicesData, 2, &Pages), EFI_SUCCESS);
  EXPECT_EQ (FirstNotFresh (reinterpret_cast<void *> (Pages), 2 * EFI_PAGE_SIZE), 2 * EFI_PAGE_SIZE);
  // The sizes include zero, both sides of 8 bytes and a full page, since rounding could shift the
  // next block off its alignment.
  for (size_t Size : {0, 1, 7, 8, 24, 4096}) {
    void *A = nullptr;
    ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, Size, &A), EFI_SUCCESS);
    EXPECT_EQ (uintptr_t (A) % 16, 8u) << Size << " bytes";
    EXPECT_EQ (FirstNotFresh (A, Size), Size) << Size << " bytes";
    // Overwrites the fill, so that old contents would show if the block came back without being
    // filled again.
    std::memset (A, 0, Size);
    ASSERT_EQ (Smst->SmmFreePool (A), EFI_SUCCESS);
    void *Again = nullptr;
    ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Again), EFI_SUCCESS);
    // A different address would say nothing about reuse, so the test stops here. Again stays
    // allocated, and the next size has to find another place.
    ASSERT_EQ (Again, A) << "first fit hands the freed block out again";
    EXPECT_EQ (FirstNotFresh (Again, Size), Size) << Size << " bytes, handed out again";
  }
}

// What the notification saw when it ran.
struct Seen {
  std::string Module;
  void       *Interface = nullptr;
  int         Calls = 0;
};
// The notification is a plain function pointer with no context argument, so its results go through
// a global, reset at the start of the test.
Seen gSeen;

EFI_STATUS EFIAPI RecordNotify (CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  // There may be no current module, which is recorded as an empty name.
  const ModuleContext *M = Platform::Current ().CurrentModule ();
  gSeen.Module = M != nullptr ? M->Name : "";
  gSeen.Interface = Interface;
  gSeen.Calls++;
  return EFI_SUCCESS;
}

TEST_F (Smm, NotificationRunsWithTheRegisteringModuleCurrentUntilCancelled)
{
  gSeen = {};
  void *Registration = nullptr;
  {
    // The scope ends before anything is installed. The name seen later must therefore come from
    // the registration and not from whoever installs the protocol.
    Platform::ModuleScope Scope (P, SmmDriver);
    ASSERT_EQ (Smst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, RecordNotify, &Registration), EFI_SUCCESS);
  }
  EXPECT_EQ (gSeen.Calls, 0) << "nothing is installed yet";

  // Just the addresses matter, as two distinct interfaces.
  static UINT8 First, Second;
  EFI_HANDLE H = Env.InstallProtocol (gEfiSmmReadyToLockProtocolGuid, &First);
  ASSERT_NE (H, nullptr);
  EXPECT_EQ (gSeen.Calls, 1);
  EXPECT_EQ (gSeen.Module, "SmmDriver");
  EXPECT_EQ (gSeen.Interface, &First);
  EXPECT_EQ (Env.FindProtocol (gEfiSmmReadyToLockProtocolGuid), &First);

  // Through the registration each installation is located once.
  void *Found = nullptr;
  EXPECT_EQ (Smst->SmmLocateProtocol (&gEfiSmmReadyToLockProtocolGuid, Registration, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, &First);
  // The registration works as a cursor: the first call used up the one installation, and the
  // protocol itself is still there.
  EXPECT_EQ (Smst->SmmLocateProtocol (&gEfiSmmReadyToLockProtocolGuid, Registration, &Found), EFI_NOT_FOUND);

  // The same protocol twice on one handle is refused; the database is the
  // SMM one, not the platform's.
  EFI_HANDLE Same = H;
  EXPECT_EQ (Smst->SmmInstallProtocolInterface (&Same, &gEfiSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, &Second),
             EFI_INVALID_PARAMETER);
  // A platform-wide lookup does not see protocols installed in SMM.
  EXPECT_EQ (P.FindProtocol (gEfiSmmReadyToLockProtocolGuid), nullptr);

  // A null function cancels the registration. Doing it twice shows that the first call really
  // removed it.
  EXPECT_EQ (Smst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, nullptr, &Registration), EFI_SUCCESS);
  EXPECT_EQ (Smst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, nullptr, &Registration), EFI_NOT_FOUND);
  EXPECT_EQ (Env.NotifyRegistrationCount (gEfiSmmReadyToLockProtocolGuid), 0u);
  Env.InstallSmmReadyToLock ();
  // The protocol was just installed once more, and the count stays at 1 because the notification
  // was cancelled.
  EXPECT_EQ (gSeen.Calls, 1);

  void *Iface = nullptr;
  EXPECT_EQ (Smst->SmmHandleProtocol (H, &gEfiSmmReadyToLockProtocolGuid, &Iface), EFI_SUCCESS);
  EXPECT_EQ (Iface, &First);
  EXPECT_EQ (Env.UninstallProtocol (H, gEfiSmmReadyToLockProtocolGuid, &First), EFI_SUCCESS);
  // H carried a single interface, so removing that deletes the handle itself. An invalid handle
  // gives EFI_INVALID_PARAMETER, unlike a live handle that lacks the protocol.
  EXPECT_EQ (Smst->SmmHandleProtocol (H, &gEfiSmmReadyToLockProtocolGuid, &Iface), EFI_INVALID_PARAMETER) << "the handle is gone";
}

TEST_F (Smm, ConfigurationTableIsAddedReplacedAndRemoved)
{
  static UINT8 A, B;
  EFI_GUID G = gEfiSmmLockBoxCommunicationGuid;
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, &A, 1), EFI_SUCCESS);
  // The same GUID with another table replaces the entry in place, so the count stays at 1.
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, &B, 1), EFI_SUCCESS);
  ASSERT_EQ (Smst->NumberOfTableEntries, 1u);
  EXPECT_EQ (Smst->SmmConfigurationTable[0].VendorTable, &B);
  // A null table removes the entry; removing it again finds nothing.
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ (Smst->NumberOfTableEntries, 0u);
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, nullptr, 0), EFI_NOT_FOUND);
}

// ---- Communicate: the buffer's size ----------------------------------------------

// The caller's buffer: a 24-byte header and room for 64 bytes of message.
// The handler under test reports each delivery and replies with ReplyLength
// bytes as the case asks.
constexpr EFI_GUID kEchoHandler = {0x7E3A51C0, 0x24D9, 0x4B8E, {0xA1, 0x5C, 0x0D, 0x62, 0x93, 0x4F, 0x1B, 0x77}};
// 1048576 bytes, without the header.
constexpr UINT64 kMaxMessage = 1u << 20;  // the largest message this SMM takes
// All ones, a length that none of the cases asks for as a reply.
constexpr UINTN  kKeep = ~UINTN (0);      // the handler leaves ReplyLength as given

// Copies the bytes, so no UINT64 pointer is formed into a byte buffer. Offset + 8 must lie within
// V.
UINT64 Field64 (const std::vector<uint8_t> &V, size_t Offset)
{
  UINT64 X;
  std::memcpy (&X, V.data () + Offset, sizeof X);
  return X;
}

struct CommCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char *Title;
  bool        NullBuffer;
  bool        WithSize;       // false: CommSize is NULL
  UINTN       CommSize;
  UINT64      MessageLength;  // in the header
  UINTN       Reply;          // what the handler sets ReplyLength to, or kKeep
  EFI_STATUS  Fault;          // armed on "Communicate", EFI_SUCCESS for none
  EFI_STATUS  Status;
  bool        Delivered;      // the handler ran
  // What the caller's variable holds afterwards. It equals CommSize where nothing is written back,
  // as with 23, and 24 + 16 = 40 where a 16-byte message needs more room than given.
  UINTN       CommSizeAfter;
  UINT64      MessageLengthAfter;
  const char *Finding;        // a part of the finding's text, null: no finding
};
void PrintTo (const CommCase &C, std::ostream *Os) { *Os << C.Title; }

// Smm already derives from testing::Test, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
struct CommunicateSize : Smm, testing::WithParamInterface<CommCase> {};

TEST_P (CommunicateSize, IsCheckedAgainstTheHeaderAndTheMessageAndWrittenBack)
{
  const CommCase &C = GetParam ();
  unsigned Runs = 0;
  // The handler changes ReplyLength and leaves the message alone, so any change in the message
  // bytes would come from the environment.
  Env.RegisterHandler (kEchoHandler, [&] (std::span<uint8_t> Message, UINTN &ReplyLength) {
    ++Runs;
    EXPECT_EQ (Message.size (), C.MessageLength);
    EXPECT_EQ (ReplyLength, C.MessageLength) << "the handler is offered the whole message";
    if (C.Reply != kKeep) {
      ReplyLength = C.Reply;
    }
    return EFI_SUCCESS;
  });
  if (C.Fault != EFI_SUCCESS) {
    // Fails one call with the case's status.
    Env.FailCall ("Communicate", 1, C.Fault);
  }
  // The pattern makes stray writes visible. The real buffer is 88 bytes, even where the case
  // claims less.
  std::vector<uint8_t> Buffer (24 + 64, 0x5A);
  std::memcpy (Buffer.data (), &kEchoHandler, sizeof kEchoHandler);
  // The header is a 16-byte GUID followed by the message length at offset 16; the message starts
  // at 24.
  std::memcpy (Buffer.data () + 16, &C.MessageLength, 8);
  UINTN CommSize = C.CommSize;

  EFI_STATUS Status;
  {
    // The finding must name the module that called, so the call is made as DxeDriver.
    Platform::ModuleScope In (P, DxeDriver);
    Status = Env.Communication ()->Communicate (Env.Communication (), C.NullBuffer ? nullptr : Buffer.data (),
                                                C.WithSize ? &CommSize : nullptr);
  }
  EXPECT_EQ (Status, C.Status);
  EXPECT_EQ (Runs, C.Delivered ? 1u : 0u);
  EXPECT_EQ (Env.Communications ().size (), C.Delivered ? 1u : 0u);
  EXPECT_EQ (Env.CallsTo ("Communicate").size (), 1u) << "every call is in the message log";
  // When the pointer passed was null, the local keeps its value, such as the 99 of one case.
  EXPECT_EQ (CommSize, C.CommSizeAfter);
  EXPECT_EQ (Field64 (Buffer, 16), C.MessageLengthAfter);
  EXPECT_EQ (Field64 (Buffer, 24), 0x5A5A5A5A5A5A5A5Aull) << "the message is the handler's alone";

  if (C.Finding == nullptr) {
    // Prints the text of each unexpected finding, which a bare count would hide.
    for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
    return;
  }
  // A refused call gives one finding, and the checks below tie it to the service, the caller and
  // the returned status.
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ()[0];
  EXPECT_EQ (F.Service, "Communicate");
  EXPECT_EQ (F.Module, "DxeDriver");
  EXPECT_THAT (F.What, testing::HasSubstr (C.Finding));
  EXPECT_THAT (F.What, testing::HasSubstr ("refused with " + StatusName (C.Status)));
  EXPECT_NE (F.ReturnAddress, 0u) << "placed at the caller";
}

// A reply is capped at the message: 40 claimed for a 16-byte message comes back as 24 + 16 = 40 in
// CommSize and 16 in MessageLength. A CommSize of 39 is one byte short for that message. Without a
// CommSize the limit on the message still holds, and the largest length is written back. Zero in
// either field is a question and causes no finding, whereas 23 is an error; the answer is 24 +
// 1048576 = 1048600.
INSTANTIATE_TEST_SUITE_P (
    Cases, CommunicateSize,
    testing::Values (
        // Delivered: *CommSize and MessageLength come back as the reply's.
        CommCase{"MessageFillsTheBuffer", false, true, 24 + 16, 16, kKeep, EFI_SUCCESS, EFI_SUCCESS, true, 24 + 16, 16, nullptr},
        CommCase{"ReplyShorterThanTheMessage", false, true, 24 + 64, 16, 4, EFI_SUCCESS, EFI_SUCCESS, true, 24 + 4, 4, nullptr},
        CommCase{"NoReply", false, true, 24 + 16, 16, 0, EFI_SUCCESS, EFI_SUCCESS, true, 24, 0, nullptr},
        CommCase{"ReplyClaimedBeyondTheMessage", false, true, 24 + 64, 16, 40, EFI_SUCCESS, EFI_SUCCESS, true, 24 + 16, 16, nullptr},
        CommCase{"NoCommSize", false, false, 99, 16, 4, EFI_SUCCESS, EFI_SUCCESS, true, 99, 4, nullptr},
        // An armed fault: nothing sent, nothing written back, not a finding.
        CommCase{"InjectedFault", false, true, 24 + 16, 16, 4, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, false, 24 + 16, 16, nullptr},
        // Refused.
        CommCase{"NullBuffer", true, true, 24 + 16, 16, kKeep, EFI_SUCCESS, EFI_INVALID_PARAMETER, false, 24 + 16, 16,
                 "CommBuffer null"},
        CommCase{"CommSizeBelowTheHeader", false, true, 23, 16, kKeep, EFI_SUCCESS, EFI_INVALID_PARAMETER, false, 23, 16,
                 "CommSize 23 cannot hold the 24-byte communication header"},
        CommCase{"CommSizeOfTheHeaderAlone", false, true, 24, 16, kKeep, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE, false, 24 + 16, 16,
                 "the message needs a 40-byte buffer, CommSize is 24"},
        CommCase{"MessageOneByteBeyondCommSize", false, true, 24 + 15, 16, kKeep, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE, false, 24 + 16,
                 16, "the message needs a 40-byte buffer, CommSize is 39"},
        CommCase{"MessageLargerThanThisSmmTakes", false, false, 0, kMaxMessage + 1, kKeep, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE, false,
                 0, kMaxMessage, "larger than the 1048576 bytes this SMM takes"},
        // Questions: the largest buffer or message is written back.
        CommCase{"CommSizeZeroAsksForTheLargestBuffer", false, true, 0, 16, kKeep, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE, false,
                 24 + kMaxMessage, 16, nullptr},
        CommCase{"MessageLengthZeroAsksForTheLargestMessage", false, true, 24 + 64, 0, kKeep, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE, false,
                 24 + kMaxMessage, kMaxMessage, nullptr}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

}  // namespace
}  // namespace kelvane::host::test
