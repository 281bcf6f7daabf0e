// The lock box client's requests byte for byte, its argument checks, and the
// answers of the SMM lock box service behind it.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include <sys/mman.h>

#include "StatusCode/StatusCodeDecoder.h"

namespace kelvane::host::test {
namespace {

using testing::ElementsAreArray;

using SaveBoxFn    = RETURN_STATUS EFIAPI (GUID *, VOID *, UINTN);
using UpdateBoxFn  = RETURN_STATUS EFIAPI (GUID *, UINTN, VOID *, UINTN);
using RestoreBoxFn = RETURN_STATUS EFIAPI (GUID *, VOID *, UINTN *);
using SetAttrFn    = RETURN_STATUS EFIAPI (GUID *, UINT64);

// The high bit is set, so EFI_ERROR counts this value as an error. Tests also start Status with
// it, so an operation that never ran cannot pass for a success.
constexpr EFI_STATUS kUnanswered = EFI_STATUS (0xFFFFFFFFFFFFFFFFull);
// Not const because the client's functions take a plain GUID pointer. Tests that need another GUID
// copy this one and flip a bit of Data1, leaving the shared value alone.
EFI_GUID kBox = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

// Appends X lowest byte first, whatever the host's byte order: 0x8000 becomes 00 80 followed by
// six zero bytes.
void Put64 (std::vector<uint8_t> &V, uint64_t X) {
  for (int I = 0; I < 8; I++) {
    V.push_back (uint8_t (X >> (8 * I)));
  }
}

// Copies instead of casting, so Offset need not be aligned. Nothing checks the range: the caller
// must know that Offset + 8 lies within V, which is why tests assert the size first.
uint64_t At64 (const std::vector<uint8_t> &V, size_t Offset) {
  uint64_t X;
  std::memcpy (&X, V.data () + Offset, 8);
  return X;
}
uint32_t At32 (const std::vector<uint8_t> &V, size_t Offset) {
  uint32_t X;
  std::memcpy (&X, V.data () + Offset, 4);
  return X;
}

// Members are built in declaration order, and P has to come first because the listener, the SMM
// environment and the module all take it. Smm is installed before SetUp constructs the module; the
// test without SMM leaves out just that step.
struct LockBoxClient : testing::Test {
  Platform            P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SmmEnvironment     &Smm = SmmEnvironment::Install (P);
  ScriptModule    Dxe{P, "KelvaneDxe", false};
  // The parentheses matter: braces around 64 and 0 would make a vector of two bytes.
  std::vector<uint8_t> Data = std::vector<uint8_t> (64, 0);

  // The logs are cleared last, so whatever the construction called or printed is gone and a test
  // can expect exact counts, such as one communication or one LocateProtocol call.
  void SetUp () override {
    ASSERT_EQ (Dxe.Construct (), EFI_SUCCESS);
    // Each byte equals its index, so a copied range shows where it came from and an untouched one
    // is easy to recognise.
    for (size_t I = 0; I < Data.size (); I++) {
      Data[I] = uint8_t (I);
    }
    // This passes the vector's present storage. A test that grew Data afterwards would move the
    // bytes to another address.
    Smm.AllowMemory (Data.data (), Data.size ());
    Smm.ClearCommunications ();
    P.ClearCalls ();
    Listener.Clear ();
  }

  std::vector<std::string> Messages () const { return MessagesFrom (Listener, "SmmLockBoxDxeLib"); }

  // These wrappers look the function up by name in the loaded module, so the compiler cannot
  // compare the type given to Call with the real function. The aliases above must match the
  // module's signatures, EFIAPI included. Null pointers go through unchanged, which the argument
  // tests rely on.
  RETURN_STATUS Save (GUID *G, void *B, UINTN L) { return Dxe.Module ().Call<SaveBoxFn> ("SaveLockBox", G, B, L); }
  RETURN_STATUS Update (GUID *G, UINTN O, void *B, UINTN L) { return Dxe.Module ().Call<UpdateBoxFn> ("UpdateLockBox", G, O, B, L); }
  RETURN_STATUS Restore (GUID *G, void *B, UINTN *L) { return Dxe.Module ().Call<RestoreBoxFn> ("RestoreLockBox", G, B, L); }
  RETURN_STATUS SetAttributes (GUID *G, UINT64 A) { return Dxe.Module ().Call<SetAttrFn> ("SetLockBoxAttributes", G, A); }
};

TEST_F (LockBoxClient, SaveOfTheScriptLockBoxSendsThe72BytesOfItsRequest)
{
  std::vector<uint8_t> Table (0x8000, 0xA5);
  Smm.AllowMemory (Table.data (), Table.size ());
  ASSERT_EQ (Save (&gBootScriptDataLockBoxGuid, Table.data (), Table.size ()), EFI_SUCCESS);

  // The first 24 bytes are the header: a 16-byte GUID and the message length 0x30, or 48. The
  // 48-byte block follows: command 1, its own length, the all-ones status and the lock box GUID,
  // 32 bytes together, then the two 8-byte values appended below. 24 + 48 gives the 72 bytes.
  std::vector<uint8_t> Expected = {0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D, 0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0,
                                   0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x01, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0x65, 0xB9, 0xA6, 0xAE, 0xF5, 0xDC, 0x11, 0x43, 0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2};
  // The buffer's address is known only at run time, so it cannot be part of the literal above.
  Put64 (Expected, uintptr_t (Table.data ()));
  Put64 (Expected, Table.size ());

  ASSERT_EQ (Smm.Communications ().size (), 1u);
  const auto &C = Smm.Communications ()[0];
  EXPECT_EQ (C.CommSize, 72u);
  EXPECT_THAT (C.Request, ElementsAreArray (Expected));
  // Offset 32 is the 24-byte header plus 8, the place of the status within the block.
  EXPECT_EQ (At64 (C.Reply, 32), EFI_SUCCESS) << "the SMM side's answer replaces the all-ones status";
  const LockBox *Box = Smm.LockBoxes ().Find (gBootScriptDataLockBoxGuid);
  ASSERT_NE (Box, nullptr);
  // The box remembers the address its bytes came from, which a restore without a buffer later
  // writes to.
  EXPECT_EQ (Box->Home, uintptr_t (Table.data ()));
  EXPECT_EQ (Box->Data, Table);
  EXPECT_THAT (Messages (), testing::ElementsAre ("SmmLockBoxDxeLib SaveLockBox - Enter\n", "SmmLockBoxDxeLib SaveLockBox - Exit (Success)\n"));
  EXPECT_TRUE (Listener.Assertions ().empty ());
}

// Each operation's command, sizes and fields at their offsets in the block.
TEST_F (LockBoxClient, EveryOperationPacksItsBlockAtTheDescribedOffsets)
{
  // The save has to come first, since the other three operations need an existing box. Four calls
  // leave four recorded requests in this order.
  ASSERT_EQ (Save (&kBox, Data.data (), 16), EFI_SUCCESS);
  ASSERT_EQ (Update (&kBox, 4, Data.data () + 32, 8), EFI_SUCCESS);
  // 40 is the room left in Data from byte 24 to 64. The box holds only 16 bytes, so the value sent
  // and the value handed back differ and can be told apart.
  UINTN Length = 40;
  ASSERT_EQ (Restore (&kBox, Data.data () + 24, &Length), EFI_SUCCESS);
  ASSERT_EQ (SetAttributes (&kBox, LOCK_BOX_RESTORE_IN_PLACE), EFI_SUCCESS);

  // Block is the size of the parameter block without the 24-byte header, and the field offsets
  // count from the start of the block too.
  struct Expect {
    UINT32 Command;
    UINT32 Block;
    std::vector<std::pair<size_t, uint64_t>> Fields;  // offset in the block, value
  };
  // Rows are matched to the recorded requests by index, so they must stay in the order of the
  // calls above. The shared part of a block takes 32 bytes; the update adds three 8-byte fields,
  // 32 + 24 = 56, while the attributes add one, 32 + 8 = 40.
  const std::vector<Expect> Table = {
      {1, 48, {{32, uintptr_t (Data.data ())}, {40, 16}}},
      {2, 56, {{32, 4}, {40, uintptr_t (Data.data () + 32)}, {48, 8}}},
      {3, 48, {{32, uintptr_t (Data.data () + 24)}, {40, 40}}},
      {4, 40, {{32, LOCK_BOX_RESTORE_IN_PLACE}}},
  };
  // Asserted, not just expected, because the loop indexes the communications by the table's size.
  ASSERT_EQ (Smm.Communications ().size (), Table.size ());
  for (size_t I = 0; I < Table.size (); I++) {
    SCOPED_TRACE (LockBoxCommandName (Table[I].Command));
    const auto &R = Smm.Communications ()[I].Request;
    EXPECT_EQ (Smm.Communications ()[I].CommSize, 24u + Table[I].Block);
    // At32 and At64 do not check their range, so a short request has to end the test here.
    ASSERT_EQ (R.size (), 24u + Table[I].Block);
    // The block size travels twice, as the header's message length at 16 and as the block's own
    // length at 28. Both have to agree with the table.
    EXPECT_EQ (At64 (R, 16), Table[I].Block);
    EXPECT_EQ (At32 (R, 24), Table[I].Command);
    EXPECT_EQ (At32 (R, 28), Table[I].Block);
    // The request was recorded as it was sent, so it still shows the placeholder status although
    // the operation has been answered since.
    EXPECT_EQ (At64 (R, 32), kUnanswered);
    EXPECT_EQ (std::memcmp (R.data () + 40, &kBox, 16), 0);
    for (const auto &[Offset, Value] : Table[I].Fields) {
      EXPECT_EQ (At64 (R, 24 + Offset), Value) << "block offset " << Offset;
    }
  }
  EXPECT_EQ (Length, 16u) << "the restore reports the kept size";
}

// Call receives the running test's fixture, because the cases are built when no fixture object
// exists yet. Sent tells whether the arguments should get past the client's checks and reach the
// SMM side.
struct ArgCase {
  const char *What;
  const char *Operation;
  std::function<RETURN_STATUS (LockBoxClient &)> Call;
  bool Sent;
};
// GoogleTest finds this overload by argument-dependent lookup and names the case in its output;
// otherwise it would dump the object's raw bytes.
void PrintTo (const ArgCase &C, std::ostream *Os) { *Os << C.What; }

// WithParamInterface is mixed in because LockBoxClient already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class Arguments : public LockBoxClient, public testing::WithParamInterface<ArgCase> {};

// A refused call locates nothing, sends nothing and prints only its Enter
// message.
TEST_P (Arguments, AreCheckedBeforeAnyRequest)
{
  const ArgCase &C = GetParam ();
  const RETURN_STATUS Status = C.Call (*this);
  const std::string Prefix = std::string ("SmmLockBoxDxeLib ") + C.Operation;
  const auto Printed = Messages ();
  // Asserted because the entries are indexed below. A request that is sent adds the Exit message
  // as a second line.
  ASSERT_EQ (Printed.size (), C.Sent ? 2u : 1u);
  EXPECT_EQ (Printed[0], Prefix + " - Enter\n");
  if (C.Sent) {
    // The expected text is built from the status actually returned. No box has been saved here, so
    // a sent request may well be answered with an error, and the case still holds.
    EXPECT_EQ (Printed[1], Prefix + " - Exit (" + StatusText (Status) + ")\n");
  }
  const size_t Located = CallsNaming (P, "LocateProtocol", gEfiSmmCommunicationProtocolGuid);
  if (C.Sent) {
    EXPECT_EQ (Located, 1u);
    EXPECT_EQ (Smm.Communications ().size (), 1u);
    // This is what separates an answer from the SMM side from a refusal by the client's own
    // checks, whichever answer it is.
    EXPECT_NE (Status, EFI_INVALID_PARAMETER);
  } else {
    EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE (Smm.Communications ().empty ());
    EXPECT_EQ (Located, 0u);
  }
}

// A restore takes buffer and length together or neither; one alone is refused. For attributes, bit
// 1 is refused even beside the accepted bit 0, so 2 and 3 fail while 0 and 1 are sent. The client
// passes on an update offset of all ones, as judging the range is left to the service.
INSTANTIATE_TEST_SUITE_P (
    Table, Arguments,
    testing::Values (
        ArgCase{"save without GUID", "SaveLockBox", [] (LockBoxClient &T) { return T.Save (nullptr, T.Data.data (), 8); }, false},
        ArgCase{"save without buffer", "SaveLockBox", [] (LockBoxClient &T) { return T.Save (&kBox, nullptr, 8); }, false},
        ArgCase{"save of 0 bytes", "SaveLockBox", [] (LockBoxClient &T) { return T.Save (&kBox, T.Data.data (), 0); }, false},
        ArgCase{"update without GUID", "UpdateLockBox", [] (LockBoxClient &T) { return T.Update (nullptr, 0, T.Data.data (), 8); }, false},
        ArgCase{"update without buffer", "UpdateLockBox", [] (LockBoxClient &T) { return T.Update (&kBox, 0, nullptr, 8); }, false},
        ArgCase{"update of 0 bytes", "UpdateLockBox", [] (LockBoxClient &T) { return T.Update (&kBox, 0, T.Data.data (), 0); }, false},
        ArgCase{"update at any offset", "UpdateLockBox", [] (LockBoxClient &T) { return T.Update (&kBox, ~UINTN (0), T.Data.data (), 8); }, true},
        ArgCase{"restore without GUID", "RestoreLockBox", [] (LockBoxClient &T) { return T.Restore (nullptr, nullptr, nullptr); }, false},
        ArgCase{"restore with buffer, no length", "RestoreLockBox",
                [] (LockBoxClient &T) { return T.Restore (&kBox, T.Data.data (), nullptr); }, false},
        ArgCase{"restore with length, no buffer", "RestoreLockBox",
                [] (LockBoxClient &T) {
                  UINTN L = 8;
                  return T.Restore (&kBox, nullptr, &L);
                },
                false},
        ArgCase{"restore in place", "RestoreLockBox", [] (LockBoxClient &T) { return T.Restore (&kBox, nullptr, nullptr); }, true},
        ArgCase{"attributes without GUID", "SetLockBoxAttributes", [] (LockBoxClient &T) { return T.SetAttributes (nullptr, 1); }, false},
        ArgCase{"attributes 0", "SetLockBoxAttributes", [] (LockBoxClient &T) { return T.SetAttributes (&kBox, 0); }, true},
        ArgCase{"attributes 1", "SetLockBoxAttributes", [] (LockBoxClient &T) { return T.SetAttributes (&kBox, 1); }, true},
        ArgCase{"attributes 2", "SetLockBoxAttributes", [] (LockBoxClient &T) { return T.SetAttributes (&kBox, 2); }, false},
        ArgCase{"attributes 3", "SetLockBoxAttributes", [] (LockBoxClient &T) { return T.SetAttributes (&kBox, 3); }, false}));

TEST_F (LockBoxClient, RestoreInPlaceSendsBufferAndLengthZero)
{
  // The status is ignored on purpose: no box was saved, and only the request's contents matter
  // here.
  Restore (&kBox, nullptr, nullptr);
  ASSERT_EQ (Smm.Communications ().size (), 1u);
  // 24 skips the header; 32 and 40 are the buffer and length fields within the block. Two zeros
  // are how a restore in place is expressed.
  EXPECT_EQ (At64 (Smm.Communications ()[0].Request, 24 + 32), 0u);
  EXPECT_EQ (At64 (Smm.Communications ()[0].Request, 24 + 40), 0u);
}

TEST (LockBoxClientWithoutSmm, EveryOperationReturnsNotStartedAfterItsEnterMessage)
{
  // The LockBoxClient fixture is not used because it would install the SMM environment. The same
  // pieces are set up by hand without it.
  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  ScriptModule Dxe{P, "KelvaneDxe", false};
  ASSERT_EQ (Dxe.Construct (), EFI_SUCCESS);
  Listener.Clear ();
  // Valid one-byte arguments, so that the calls pass the argument checks and fail only for want of
  // the SMM side.
  UINT8 Byte = 0;
  UINTN Length = 1;
  NativeModule &M = Dxe.Module ();
  EXPECT_EQ (M.Call<SaveBoxFn> ("SaveLockBox", &kBox, &Byte, UINTN (1)), EFI_NOT_STARTED);
  EXPECT_EQ (M.Call<UpdateBoxFn> ("UpdateLockBox", &kBox, UINTN (0), &Byte, UINTN (1)), EFI_NOT_STARTED);
  EXPECT_EQ (M.Call<RestoreBoxFn> ("RestoreLockBox", &kBox, &Byte, &Length), EFI_NOT_STARTED);
  // A restore that never got started must leave the caller's length as it was.
  EXPECT_EQ (Length, 1u);
  EXPECT_EQ (M.Call<SetAttrFn> ("SetLockBoxAttributes", &kBox, UINT64 (1)), EFI_NOT_STARTED);
  // Four Enter messages and no Exit: the operations return before the point where the Exit message
  // is printed.
  EXPECT_THAT (MessagesFrom (Listener, "SmmLockBoxDxeLib"),
               testing::ElementsAre ("SmmLockBoxDxeLib SaveLockBox - Enter\n", "SmmLockBoxDxeLib UpdateLockBox - Enter\n",
                                     "SmmLockBoxDxeLib RestoreLockBox - Enter\n", "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"));
}

// When Communicate fails and the SMM side never writes the buffer, each
// operation returns the all-ones status it put there (an error).
TEST_F (LockBoxClient, UnansweredRequestReturnsAllOnes)
{
  // The operations are deferred in lambdas so that the loop can arm the failure right before each
  // one runs.
  const std::vector<std::function<RETURN_STATUS ()>> Ops = {
      [&] { return Save (&kBox, Data.data (), 8); },
      [&] { return Update (&kBox, 0, Data.data (), 8); },
      [&] {
        UINTN L = 8;
        const RETURN_STATUS S = Restore (&kBox, Data.data (), &L);
        EXPECT_EQ (L, 8u) << "the Length field as sent";
        return S;
      },
      [&] { return SetAttributes (&kBox, 1); },
  };
  for (size_t I = 0; I < Ops.size (); I++) {
    Smm.FailCall ("Communicate", 1, EFI_ACCESS_DENIED);
    // The caller sees the status left in the buffer, not the EFI_ACCESS_DENIED that Communicate
    // itself returned.
    EXPECT_EQ (Ops[I] (), kUnanswered) << "operation " << I;
  }
  // A call that was made to fail leaves no recorded communication, yet it counts as a call. The
  // two checks together show that each operation did try once.
  EXPECT_TRUE (Smm.Communications ().empty ());
  EXPECT_EQ (Smm.CallsTo ("Communicate").size (), 4u);
  // Communicate's failure is reported; the Exit message still shows the
  // status that came back.
  const auto Asserts = Listener.Assertions ();
  ASSERT_EQ (Asserts.size (), 4u);
  for (const auto &A : Asserts) {
    EXPECT_THAT (A, testing::HasSubstr ("SmmLockBoxDxeLib.cpp"));
    EXPECT_THAT (A, testing::EndsWith ("!EFI_ERROR (Status)"));
  }
  const auto Printed = Messages ();
  ASSERT_EQ (Printed.size (), 8u);
  // Enter and Exit alternate, so the odd indexes 1, 3, 5 and 7 are the Exit messages.
  for (size_t I = 1; I < Printed.size (); I += 2) {
    EXPECT_THAT (Printed[I], testing::HasSubstr ("- Exit (" + StatusText (kUnanswered) + ")"));
  }
}

// The answers the boot script relies on, and the errors of the service.
TEST_F (LockBoxClient, ServiceKeepsBytesWithHomeAndAnswersEachRequest)
{
  ASSERT_EQ (Save (&kBox, Data.data (), 16), EFI_SUCCESS);
  // Saving under a GUID that is already kept is refused, even with the same bytes; changing a kept
  // box takes an update.
  EXPECT_EQ (Save (&kBox, Data.data (), 16), EFI_ALREADY_STARTED);

  // An update changes only its range; one beyond the data is refused.
  const uint8_t New[4] = {0xF0, 0xF1, 0xF2, 0xF3};
  Smm.AllowMemory (New, sizeof (New));
  // The box holds 16 bytes. 12 + 4 ends exactly at 16 and fits, 13 + 4 = 17 is one too many. With
  // an offset of all ones the sum wraps round to 3, so a bare comparison of the sum with the size
  // would let it through.
  EXPECT_EQ (Update (&kBox, 12, const_cast<uint8_t *> (New), 4), EFI_SUCCESS);
  EXPECT_EQ (Update (&kBox, 13, const_cast<uint8_t *> (New), 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Update (&kBox, ~UINTN (0), const_cast<uint8_t *> (New), 4), EFI_BUFFER_TOO_SMALL);
  // Bytes 0 to 11 keep their index values and 12 to 15 become F0 to F3.
  std::vector<uint8_t> Kept (Data.begin (), Data.begin () + 16);
  std::copy (New, New + 4, Kept.begin () + 12);
  EXPECT_EQ (Smm.LockBoxes ().Find (kBox)->Data, Kept);

  // A restore into a buffer too small reports the size it needs.
  UINTN Length = 15;
  // One byte short of the 16 kept. The target begins at byte 32, clear of the home range, so the
  // home bytes stay as they were.
  EXPECT_EQ (Restore (&kBox, Data.data () + 32, &Length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Length, 16u);
  EXPECT_EQ (Data[32], 32) << "nothing copied";
  // More room than needed is fine: the length shrinks to the 16 bytes really copied, and those
  // include the update.
  Length = 32;
  EXPECT_EQ (Restore (&kBox, Data.data () + 32, &Length), EFI_SUCCESS);
  EXPECT_EQ (Length, 16u);
  EXPECT_EQ (std::vector<uint8_t> (Data.begin () + 32, Data.begin () + 48), Kept);

  // In place: back to the home address at once.
  std::fill (Data.begin (), Data.begin () + 16, 0);
  EXPECT_EQ (Restore (&kBox, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (std::vector<uint8_t> (Data.begin (), Data.begin () + 16), Kept);

  // Flipping one bit turns Data1 from 0x11223344 into 0x11223345, enough for a GUID that no box
  // has.
  EFI_GUID Unknown = kBox;
  Unknown.Data1 ^= 1;
  Length = 16;
  EXPECT_EQ (Update (&Unknown, 0, Data.data (), 1), EFI_NOT_FOUND);
  EXPECT_EQ (Restore (&Unknown, Data.data (), &Length), EFI_NOT_FOUND);
  EXPECT_EQ (SetAttributes (&Unknown, 1), EFI_NOT_FOUND);

  // Any memory outside SMRAM is taken, the caller's stack too; only an
  // address nothing is mapped at is refused.
  uint8_t Stray[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ (Save (&Unknown, Stray, sizeof (Stray)), EFI_SUCCESS);
  ASSERT_NE (Smm.LockBoxes ().Find (Unknown), nullptr);
  EXPECT_THAT (Smm.LockBoxes ().Find (Unknown)->Data, ElementsAreArray (Stray));
  // PROT_NONE reserves a page that can be neither read nor written, so a copy from or to it would
  // fault. It serves as a bad source for the save and a bad target for the restore.
  void *Gone = mmap (nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE (Gone, MAP_FAILED);
  EFI_GUID Other = Unknown;
  Other.Data1 ^= 2;
  EXPECT_EQ (Save (&Other, Gone, 8), EFI_ACCESS_DENIED);
  // The box under Unknown holds exactly 8 bytes, so the size fits and the refusal must be due to
  // the address.
  Length = 8;
  EXPECT_EQ (Restore (&Unknown, Gone, &Length), EFI_ACCESS_DENIED);
  munmap (Gone, 4096);
  // A refused save leaves no empty box behind.
  EXPECT_EQ (Smm.LockBoxes ().Find (Other), nullptr);
  // Error answers alone are not findings; none of the refusals above may have recorded one.
  EXPECT_TRUE (P.Findings ().empty ());
}

// These requests are built by hand and handed straight to Communicate, because the client would
// not produce such buffers. Communicate is the status of the call itself and Answer the one
// written into the block.
struct RawCase {
  const char *What;
  std::vector<uint8_t> Block;  // the parameter block
  UINTN       CommSize;        // 0: 24 + block
  EFI_STATUS  Communicate;
  EFI_STATUS  Answer;          // in ReturnStatus, when Communicate succeeded
};
void PrintTo (const RawCase &C, std::ostream *Os) { *Os << C.What; }

// Size is the real length of the vector and DataLength the one claimed inside it, so a case can
// make them disagree. Size must be at least 16, as the first three fields are written
// unconditionally; the GUID and the attributes go in only when they fit.
std::vector<uint8_t> Block (UINT32 Command, UINT32 DataLength, size_t Size, UINT64 Attributes = 0) {
  std::vector<uint8_t> B (Size, 0);
  std::memcpy (B.data (), &Command, 4);
  std::memcpy (B.data () + 4, &DataLength, 4);
  // The status starts as all ones, so a request that nobody answered cannot be mistaken for one of
  // the expected answers.
  std::memset (B.data () + 8, 0xFF, 8);
  if (Size >= 32) {
    std::memcpy (B.data () + 16, &kBox, 16);
  }
  if (Size >= 40) {
    std::memcpy (B.data () + 32, &Attributes, 8);
  }
  return B;
}

class RawRequests : public testing::TestWithParam<RawCase> {};

// Malformed buffers get a status, never a read beyond what was sent.
TEST_P (RawRequests, AreAnsweredWithAStatus)
{
  Platform P;
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  uint8_t Home[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Smm.AllowMemory (Home, sizeof (Home));
  // The box is saved directly through the service, so that the well-formed attribute request finds
  // one to change.
  ASSERT_EQ (Smm.LockBoxes ().Save (kBox, uintptr_t (Home), sizeof (Home)), EFI_SUCCESS);

  const RawCase &C = GetParam ();
  // The header is 24 bytes, 16 for the GUID and 8 for the message length, with the block right
  // behind it.
  std::vector<uint8_t> Buffer (24);
  std::memcpy (Buffer.data (), &gEfiSmmLockBoxCommunicationGuid, 16);
  const UINT64 MessageLength = C.Block.size ();
  std::memcpy (Buffer.data () + 16, &MessageLength, 8);
  Buffer.insert (Buffer.end (), C.Block.begin (), C.Block.end ());
  UINTN CommSize = C.CommSize != 0 ? C.CommSize : Buffer.size ();

  EXPECT_EQ (Smm.Communication ()->Communicate (Smm.Communication (), Buffer.data (), &CommSize), C.Communicate);
  // The answer is read only after success. With the 8-byte block the whole buffer is 32 bytes
  // long, and reading a status at offset 32 would run past its end.
  if (C.Communicate == EFI_SUCCESS) {
    EXPECT_EQ (At64 (Buffer, 32), C.Answer);
  }
}

// Faults inside the block are answered in its status while Communicate succeeds: a save needs 48
// bytes and gets 40, or a claimed length of 16 is below the 40 that attributes take. Faults in the
// framing fail the call itself: 24 + 40 = 64 does not fit a CommSize of 60, and 20 is less than
// the header.
INSTANTIATE_TEST_SUITE_P (
    Table, RawRequests,
    testing::Values (RawCase{"set attributes", Block (4, 40, 40, 1), 0, EFI_SUCCESS, EFI_SUCCESS},
                     RawCase{"attribute bit 1", Block (4, 40, 40, 2), 0, EFI_SUCCESS, EFI_INVALID_PARAMETER},
                     RawCase{"unknown command", Block (9, 40, 40), 0, EFI_SUCCESS, EFI_UNSUPPORTED},
                     RawCase{"block shorter than the command's", Block (1, 40, 40), 0, EFI_SUCCESS, EFI_INVALID_PARAMETER},
                     RawCase{"DataLength shorter than the command's", Block (4, 16, 40, 1), 0, EFI_SUCCESS, EFI_INVALID_PARAMETER},
                     RawCase{"no room for the header", std::vector<uint8_t> (8, 0), 0, EFI_INVALID_PARAMETER, 0},
                     RawCase{"message beyond CommSize", Block (4, 40, 40, 1), 60, EFI_BAD_BUFFER_SIZE, 0},
                     RawCase{"CommSize below the header", Block (4, 40, 40, 1), 20, EFI_INVALID_PARAMETER, 0}));

TEST (Communication, UnknownHandlerIsNotFound)
{
  Platform P;
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  std::vector<uint8_t> Buffer (32, 0);
  // 24 + 8 matches the 32-byte buffer, so the sizes are consistent and the lookup of the handler
  // decides the result.
  UINT64 Len = 8;
  std::memcpy (Buffer.data () + 16, &Len, 8);
  UINTN Size = Buffer.size ();
  EXPECT_EQ (Smm.Communication ()->Communicate (Smm.Communication (), Buffer.data (), &Size), EFI_NOT_FOUND);
}

// ---- The locked service --------------------------------------------------------

// Once SMM ready to lock has been signalled, what would change a lock box's
// contents or attributes from outside SMM is refused (and is a finding):
// saves, updates and attributes; restores are still served. Before the lock
// everything is.
enum class BoxOp { Save, Update, Restore, SetAttributes };
// Title also becomes the test's name through the generator at the instantiation, so it has to be
// unique and made of letters, digits or underscores.
struct LockedCase {
  const char *Title;
  BoxOp       Op;
  bool        Locked;
  EFI_STATUS  Expected;
  const char *Refused;  // the finding's service, nullptr: none
};
void PrintTo (const LockedCase &C, std::ostream *Os) { *Os << C.Title; }
struct LockedService : LockBoxClient, testing::WithParamInterface<LockedCase> {};

// The save case needs a GUID of its own: kBox is already kept by then, and saving it again would
// give EFI_ALREADY_STARTED whether locked or not.
EFI_GUID kOtherBox = {0x55667788, 0x1122, 0x3344, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};

TEST_P (LockedService, RefusesSavesUpdatesAndAttributesFromOutsideSmmOnceLocked)
{
  const LockedCase &Case = GetParam ();
  // A lock box saved before the lock, for the operations on a kept one.
  ASSERT_EQ (Save (&kBox, Data.data (), Data.size ()), EFI_SUCCESS);
  // The lock must come after the first save, which would otherwise be refused itself.
  if (Case.Locked) Smm.InstallSmmReadyToLock ();
  EXPECT_EQ (Smm.LockBoxes ().Locked (), Case.Locked);
  P.ClearFindings ();

  // 0xEE does not occur in Data, whose bytes run from 0 to 63, so a restore that copied nothing
  // would show.
  std::vector<uint8_t> Out (Data.size (), 0xEE);
  Smm.AllowMemory (Out.data (), Out.size ());
  std::vector<uint8_t> Patch = {0xA1, 0xA2, 0xA3, 0xA4};
  Smm.AllowMemory (Patch.data (), Patch.size ());
  UINTN Length = Out.size ();
  EFI_STATUS Status = kUnanswered;
  switch (Case.Op) {
    case BoxOp::Save:          Status = Save (&kOtherBox, Data.data (), Data.size ()); break;
    case BoxOp::Update:        Status = Update (&kBox, 8, Patch.data (), Patch.size ()); break;
    case BoxOp::Restore:       Status = Restore (&kBox, Out.data (), &Length); break;
    case BoxOp::SetAttributes: Status = SetAttributes (&kBox, LOCK_BOX_RESTORE_IN_PLACE); break;
  }
  EXPECT_EQ (Status, Case.Expected);

  // What the service holds afterwards.
  const LockBox *Kept = Smm.LockBoxes ().Find (kBox);
  ASSERT_NE (Kept, nullptr);
  // A refusal has to leave the service's state untouched, so the checks below compare with the old
  // contents unless the operation was served.
  const bool Served = Case.Expected == EFI_SUCCESS;
  switch (Case.Op) {
    case BoxOp::Save:
      EXPECT_EQ (Smm.LockBoxes ().Find (kOtherBox) != nullptr, Served);
      break;
    case BoxOp::Update: {
      std::vector<uint8_t> Want = Data;
      // Only bytes 8 to 11 take the patch; the rest of the 64 must stay as saved.
      if (Served) std::copy (Patch.begin (), Patch.end (), Want.begin () + 8);
      EXPECT_EQ (Kept->Data, Want);
      break;
    }
    case BoxOp::Restore:
      // No condition on Served, as a restore is expected to work before and after the lock.
      EXPECT_EQ (Out, Data);
      break;
    case BoxOp::SetAttributes:
      // A newly saved box has no attributes, so 0 means that the refused request changed nothing.
      EXPECT_EQ (Kept->Attributes, Served ? UINT64 (LOCK_BOX_RESTORE_IN_PLACE) : UINT64 (0));
      break;
  }

  if (Case.Refused == nullptr) {
    // Each unexpected finding is reported with its text, which says more than a wrong count would.
    for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
  } else {
    ASSERT_EQ (P.Findings ().size (), 1u);
    const Finding &F = P.Findings ()[0];
    EXPECT_EQ (F.Service, Case.Refused);
    EXPECT_EQ (F.Module, "KelvaneDxe");
    EXPECT_THAT (F.What, testing::HasSubstr ("from outside SMM after SMM ready to lock"));
    EXPECT_THAT (F.What, testing::HasSubstr ("EFI_ACCESS_DENIED"));
  }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, LockedService,
    testing::Values (LockedCase{"SaveBeforeTheLock", BoxOp::Save, false, EFI_SUCCESS, nullptr},
                     LockedCase{"SaveAfterTheLock", BoxOp::Save, true, EFI_ACCESS_DENIED, "LockBoxSave"},
                     LockedCase{"SetAttributesBeforeTheLock", BoxOp::SetAttributes, false, EFI_SUCCESS, nullptr},
                     LockedCase{"SetAttributesAfterTheLock", BoxOp::SetAttributes, true, EFI_ACCESS_DENIED,
                                "LockBoxSetAttributes"},
                     LockedCase{"UpdateBeforeTheLock", BoxOp::Update, false, EFI_SUCCESS, nullptr},
                     LockedCase{"UpdateAfterTheLock", BoxOp::Update, true, EFI_ACCESS_DENIED, "LockBoxUpdate"},
                     LockedCase{"RestoreBeforeTheLock", BoxOp::Restore, false, EFI_SUCCESS, nullptr},
                     LockedCase{"RestoreAfterTheLock", BoxOp::Restore, true, EFI_SUCCESS, nullptr}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

// SMRAM is refused to a caller outside SMM, locked or not: as a save's or an
// update's source, as a restore's target (a restore in place into a home in
// SMRAM too), and as the communication buffer itself. Each is a finding.
enum class SmramUse { SaveSource, UpdateSource, RestoreTarget, RestoreHome, CommBuffer };
struct SmramCase {
  const char *Title;
  SmramUse    Use;
  const char *Service;  // the finding's
};
void PrintTo (const SmramCase &C, std::ostream *Os) { *Os << C.Title; }
struct SmramRefused : LockBoxClient, testing::WithParamInterface<SmramCase> {};

TEST_P (SmramRefused, FromOutsideSmm)
{
  const SmramCase &Case = GetParam ();
  ASSERT_EQ (Save (&kBox, Data.data (), Data.size ()), EFI_SUCCESS);
  void *Smram = nullptr;
  ASSERT_EQ (Smm.Smst ()->SmmAllocatePool (EfiRuntimeServicesData, 128, &Smram), EFI_SUCCESS);
  // A fixed pattern makes any write into this memory visible in the check at the end.
  std::memset (Smram, 0x5C, 128);
  // The SMM side's own lock box, saved from SMRAM.
  EFI_GUID SmmBox = kOtherBox;
  // Saved through the service directly, not through the client, since a save from SMRAM by the
  // client is the very thing being refused.
  ASSERT_EQ (Smm.LockBoxes ().Save (SmmBox, uintptr_t (Smram), 64), EFI_SUCCESS);
  ASSERT_EQ (Smm.LockBoxes ().SetAttributes (SmmBox, LOCK_BOX_RESTORE_IN_PLACE), EFI_SUCCESS);
  // Only the one use under test may show up in the findings and communications checked below.
  P.ClearFindings ();
  Smm.ClearCommunications ();

  EFI_STATUS Status = kUnanswered;
  UINTN Length = 64;
  EFI_GUID New = kBox;
  // Data1 changes from 0x11223344 to 0x11223340, a GUID without a box, so the save cannot fail as
  // a duplicate.
  New.Data1 ^= 4;
  switch (Case.Use) {
    case SmramUse::SaveSource:    Status = Save (&New, Smram, 16); break;
    case SmramUse::UpdateSource:  Status = Update (&kBox, 0, Smram, 16); break;
    case SmramUse::RestoreTarget: Status = Restore (&kBox, Smram, &Length); break;
    case SmramUse::RestoreHome:   Status = Restore (&SmmBox, nullptr, nullptr); break;
    case SmramUse::CommBuffer: {
      auto *Comm = static_cast<uint8_t *> (Smram);
      std::memcpy (Comm, &gEfiSmmLockBoxCommunicationGuid, sizeof (EFI_GUID));
      // 24 + 48 = 72 agrees with CommSize, so the sizes are in order and the refusal comes from
      // where the buffer lies.
      const UINT64 MessageLength = 48;
      std::memcpy (Comm + 16, &MessageLength, 8);
      UINTN CommSize = 72;
      Status = Smm.Communication ()->Communicate (Smm.Communication (), Comm, &CommSize);
      EXPECT_TRUE (Smm.Communications ().empty ()) << "nothing dispatched";
      break;
    }
  }
  EXPECT_EQ (Status, EFI_ACCESS_DENIED);

  // Nothing moved: SMRAM holds its bytes, the lock boxes theirs.
  EXPECT_TRUE (std::all_of (static_cast<uint8_t *> (Smram) + (Case.Use == SmramUse::CommBuffer ? 24 : 0),
                            static_cast<uint8_t *> (Smram) + 128, [] (uint8_t B) { return B == 0x5C; }));
  EXPECT_EQ (Smm.LockBoxes ().Find (New), nullptr);
  EXPECT_EQ (Smm.LockBoxes ().Find (kBox)->Data, Data);
  ASSERT_EQ (P.Findings ().size (), 1u);
  EXPECT_EQ (P.Findings ()[0].Service, Case.Service);
  EXPECT_THAT (P.Findings ()[0].What, testing::HasSubstr ("SMRAM"));
  EXPECT_THAT (P.Findings ()[0].What, testing::HasSubstr ("EFI_ACCESS_DENIED"));
  Smm.Smst ()->SmmFreePool (Smram);
}

// The third value is the service named in the finding. A bad communication buffer is reported
// under Communicate because no lock box operation is reached.
INSTANTIATE_TEST_SUITE_P (Cases, SmramRefused,
                          testing::Values (SmramCase{"SaveSource", SmramUse::SaveSource, "LockBoxSave"},
                                           SmramCase{"UpdateSource", SmramUse::UpdateSource, "LockBoxUpdate"},
                                           SmramCase{"RestoreTarget", SmramUse::RestoreTarget, "LockBoxRestore"},
                                           SmramCase{"RestoreInPlaceHome", SmramUse::RestoreHome, "LockBoxRestore"},
                                           SmramCase{"CommunicationBuffer", SmramUse::CommBuffer, "Communicate"}),
                          [] (const auto &Info) { return std::string (Info.param.Title); });

// SMM code (here the host's own SMM side, as the resume path is) is not
// held to the lock.
TEST_F (LockBoxClient, TheSmmSideStillSavesAndSetsAttributesOnceLocked)
{
  // Locked before anything is saved, so both calls below run entirely under the lock.
  Smm.InstallSmmReadyToLock ();
  P.ClearFindings ();
  // These go to the service directly instead of through the DXE module, which is what makes them
  // count as the SMM side's own.
  EXPECT_EQ (Smm.LockBoxes ().Save (kBox, uintptr_t (Data.data ()), Data.size ()), EFI_SUCCESS);
  EXPECT_EQ (Smm.LockBoxes ().SetAttributes (kBox, LOCK_BOX_RESTORE_IN_PLACE), EFI_SUCCESS);
  ASSERT_NE (Smm.LockBoxes ().Find (kBox), nullptr);
  EXPECT_TRUE (Smm.LockBoxes ().Find (kBox)->RestoreInPlace ());
  EXPECT_TRUE (P.Findings ().empty ());
}

}  // namespace
}  // namespace kelvane::host::test
