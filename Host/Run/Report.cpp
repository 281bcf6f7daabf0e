#include "Run/Report.h"

#include "Board/BoardJson.h"
#include "Board/Import.h"
#include "Platform/Platform.h"

#include <Library/S3BootScriptLib.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>

namespace kelvane::host {

namespace {

using ojson = nlohmann::ordered_json;

std::string Name (const PciIds &Ids, uint16_t Vendor, uint16_t Device) {
  std::string N = Ids.Describe (Vendor, Device);
  return N.empty () ? fmt::format ("Device {:04x}:{:04x}", Vendor, Device) : N;
}

std::string Hex (std::span<const uint8_t> Bytes, const char *Sep = "") {
  std::string S;
  for (size_t I = 0; I < Bytes.size (); ++I) S += fmt::format ("{}{:02x}", I ? Sep : "", Bytes[I]);
  return S;
}

std::string Bdf (const PciLocation &L) { return L.ToString (); }

// "00:1f.3+0x2c": the EFI PCI address of a boot script entry.
std::string ScriptAddress (const BootScriptEntry &E) {
  return fmt::format ("{:02x}:{:02x}.{:x}+{:#x}", E.Bus (), E.Device (), E.Function (), E.Register ());
}

std::string Trim (std::string S) {
  while (!S.empty () && (S.back () == '\n' || S.back () == '\r')) S.pop_back ();
  return S;
}

// ---- Tree -------------------------------------------------------------------------

struct Tree {
  const std::vector<BoardFunction> &Fns;
  const PciIds                     &Ids;
  std::map<std::pair<uint16_t, uint8_t>, std::vector<const BoardFunction *>> Buses;
  std::set<std::pair<uint16_t, uint8_t>> Claimed;  // buses shown under a bridge
  std::set<std::pair<uint16_t, uint8_t>> Shown;    // guards against bridges that loop
  std::string Out;
  std::string Line;

  static bool IsBridge (const BoardFunction &F) {
    uint8_t L = F.HeaderType () & 0x7F;
    return L == 1 || L == 2;
  }

  // Prints Line up to Pos, then keeps only its vertical bars for the next
  // line, as lspci does.
  void Emit (size_t Pos) {
    Line.resize (Pos);
    Out += Line + "\n";
    for (char &C : Line) C = (C == '+' || C == '|') ? '|' : ' ';
  }
  size_t Put (size_t Pos, const std::string &S) {
    if (Line.size () < Pos + S.size ()) Line.resize (Pos + S.size (), ' ');
    Line.replace (Pos, S.size (), S);
    return Pos + S.size ();
  }

  void Device (const BoardFunction &F, size_t Pos) {
    Pos = Put (Pos, fmt::format ("{:02x}.{:x}", F.Location.Device, F.Location.Function));
    if (IsBridge (F)) {
      auto [Sec, Sub] = *F.BridgeBuses ();
      Pos = Put (Pos, Sec == Sub ? fmt::format ("-[{:02x}]--", Sec) : fmt::format ("-[{:02x}-{:02x}]--", Sec, Sub));
      std::pair<uint16_t, uint8_t> Key{F.Location.Segment, Sec};
      if (Sec > F.Location.Bus && !Shown.count (Key)) {
        Bus (Key, Pos);
        return;
      }
      Emit (Pos);
      return;
    }
    Pos = Put (Pos, "  " + Name (Ids, F.VendorId (), F.DeviceId ()));
    Emit (Pos);
  }

  void Bus (std::pair<uint16_t, uint8_t> Key, size_t Pos) {
    Shown.insert (Key);
    auto It = Buses.find (Key);
    if (It == Buses.end () || It->second.empty ()) {
      Emit (Pos);
      return;
    }
    const auto &Devs = It->second;
    if (Devs.size () == 1) {
      Device (*Devs[0], Put (Pos, "--"));
      return;
    }
    for (size_t I = 0; I < Devs.size (); ++I) Device (*Devs[I], Put (Pos, I + 1 < Devs.size () ? "+-" : "\\-"));
  }

  std::string Render () {
    for (const BoardFunction &F : Fns) Buses[{F.Location.Segment, F.Location.Bus}].push_back (&F);
    for (const BoardFunction &F : Fns)
      if (IsBridge (F))
        if (auto BB = F.BridgeBuses (); BB && BB->first > F.Location.Bus)
          Claimed.insert ({F.Location.Segment, BB->first});
    std::vector<std::pair<uint16_t, uint8_t>> Roots;
    for (const auto &[Key, Devs] : Buses)
      if (!Claimed.count (Key)) Roots.push_back (Key);
    // As lspci: "-[SSSS:BB]-" for a lone root bus, else "+-[SSSS:BB]-" for
    // each but the last and "\\-[SSSS:BB]-" for the last, under one another.
    Line = "-";
    for (size_t I = 0; I < Roots.size (); ++I) {
      const char *Lead = Roots.size () == 1 ? "" : I + 1 < Roots.size () ? "+-" : "\\-";
      Bus (Roots[I], Put (1, fmt::format ("{}[{:04x}:{:02x}]-", Lead, Roots[I].first, Roots[I].second)));
    }
    // Every claimed bus hangs below a drawn bridge (a bridge only claims buses
    // above its own, so each chain ends at a root bus); should one still be
    // left out, its functions are listed on their own rather than lost.
    for (const auto &[Key, Devs] : Buses)
      if (!Shown.count (Key)) {
        Line.clear ();
        Bus (Key, Put (0, fmt::format ("-[{:04x}:{:02x}]-", Key.first, Key.second)));
      }
    return Out;
  }
};

// ---- JSON pieces --------------------------------------------------------------------

ojson Optional (const std::optional<uint32_t> &V) { return V ? ojson (*V) : ojson (nullptr); }

ojson BootScriptJson (const BootScriptSnapshot &S) {
  ojson O;
  O["present"] = S.Present;
  O["locked"] = S.Locked;
  O["base"] = S.Base;
  O["table_hex"] = Hex (S.Table);
  O["script_length"] = S.ScriptLength;
  O["page_count"] = S.PageCount;
  ojson Entries = ojson::array ();
  for (const BootScriptEntry &E : S.Decoded.Entries) {
    ojson X;
    X["offset"] = E.Offset;
    X["opcode"] = E.OpCode;
    X["opcode_name"] = BootScriptOpCodeName (E.OpCode);
    X["length"] = E.Length;
    X["width"] = E.Width;
    X["count"] = E.Count;
    X["address"] = E.Address;
    X["data_hex"] = Hex (E.Data);
    if (E.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
      X["bus"] = E.Bus ();
      X["device"] = E.Device ();
      X["function"] = E.Function ();
      X["register"] = E.Register ();
    }
    Entries.push_back (X);
  }
  O["entries"] = Entries;
  O["error"] = S.Present && !S.Decoded.Ok () ? ojson (S.Decoded.Error) : ojson (nullptr);
  return O;
}

ojson CheckJson (const S3Check &M) {
  return ojson{{"segment", M.Location.Segment}, {"bus", M.Location.Bus},     {"device", M.Location.Device},
               {"function", M.Location.Function}, {"register", M.Register}, {"bytes", M.Bytes},
               {"expected", M.Expected},          {"actual", M.Actual},     {"ok", M.Ok},
               {"reason", M.Reason}};
}

const char *KindName (StatusCodeKind K) {
  return K == StatusCodeKind::DebugMessage ? "debug" : K == StatusCodeKind::Assertion ? "assertion" : "other";
}

}  // namespace

std::string FormatPciTree (const std::vector<BoardFunction> &Functions, const PciIds &Ids) {
  Tree T{Functions, Ids, {}, {}, {}, {}, {}};
  return T.Render ();
}

ojson FormatJsonReport (const SimulationResult &R, const PciIds &Ids) {
  ojson J;
  J["board"] = {{"name", R.BoardName}, {"source", R.BoardSource}};
  J["module"] = R.Module;
  J["entry_status"] = R.EntryStatus;
  J["entry_status_name"] = StatusName (R.EntryStatus);
  ojson Flow = ojson::array ();
  for (BootEvent E : R.Flow) Flow.push_back (std::string (BootEventName (E)));
  J["boot_flow"] = Flow;

  ojson Fns = ojson::array ();
  for (const FunctionOutcome &F : R.Functions) {
    ojson O;
    O["walk"] = F.Walk;
    O["segment"] = F.Location.Segment;
    O["bus"] = F.Location.Bus;
    O["device"] = F.Location.Device;
    O["function"] = F.Location.Function;
    O["vendor_id"] = F.VendorId;
    O["device_id"] = F.DeviceId;
    O["ssid_svid"] = F.SsidSvid;
    O["writer"] = std::string (WriterName (F.WrittenBy));
    O["register"] = Optional (F.Register);
    O["readback"] = Optional (F.ReadBack);
    O["chipset_result"] = F.ChipsetResult ? ojson (*F.ChipsetResult) : ojson (nullptr);
    O["name"] = Ids.Describe (F.VendorId, F.DeviceId);
    Fns.push_back (O);
  }
  J["functions"] = Fns;
  ojson Unreached = ojson::array ();
  for (const UnreachedFunction &U : R.Unreached)
    Unreached.push_back ({{"segment", U.Location.Segment}, {"bus", U.Location.Bus}, {"device", U.Location.Device},
                          {"function", U.Location.Function}, {"vendor_id", U.VendorId}, {"device_id", U.DeviceId},
                          {"reason", U.Reason}});
  J["unreached"] = Unreached;

  ojson Writes = ojson::array ();
  for (const ConfigWriteRecord &W : R.ConfigWrites)
    Writes.push_back ({{"segment", W.Segment}, {"address", W.Address}, {"width", W.Width}, {"value", W.Value}});
  J["config_writes"] = Writes;
  J["boot_script"] = BootScriptJson (R.BootScript);

  ojson Codes = ojson::array ();
  for (const StatusCodeEntry &S : R.StatusCodes)
    Codes.push_back ({{"type", S.Type}, {"value", S.Value}, {"kind", KindName (S.Kind)}, {"text", S.Text}, {"module", S.Module}});
  J["status_codes"] = Codes;

  ojson Boxes = ojson::array ();
  for (const LockBoxEntry &L : R.LockBoxes)
    Boxes.push_back ({{"guid", Guid::FromEfi (L.Guid).ToString ()},
                      {"name", GuidName (L.Guid)},
                      {"home", L.Home},
                      {"length", L.Length},
                      {"attributes", L.Attributes}});
  J["lock_boxes"] = Boxes;
  J["tsc_frequency_hz"] = R.TscFrequencyHz ? ojson (*R.TscFrequencyHz) : ojson (nullptr);

  if (R.S3) {
    ojson S;
    S["ok"] = R.S3->Ok ();
    S["replayed"] = R.S3->Replayed;
    ojson M = ojson::array ();
    for (const S3Check &X : R.S3->Mismatches) M.push_back (CheckJson (X));
    S["mismatches"] = M;
    ojson C = ojson::array ();
    for (const S3Check &X : R.S3->Checks) C.push_back (CheckJson (X));
    S["checks"] = C;
    S["errors"] = R.S3->Errors;
    ojson N = ojson::array ();
    for (const S3Check &X : R.S3->NotInScript) N.push_back (CheckJson (X));
    S["not_in_script"] = N;
    J["s3"] = S;
  }
  J["notes"] = R.Notes;
  return J;
}

std::string FormatTextReport (const SimulationResult &R, const PciIds &Ids) {
  std::string T;
  auto Line = [&] (const std::string &S = "") { T += S + "\n"; };

  Line ("kelvane-sim: " + (R.BoardName.empty () ? std::string ("(unnamed board)") : R.BoardName));
  Line ("  board   " + R.BoardSource);
  Line ("  module  " + R.Module + ", entry returned " + StatusName (R.EntryStatus));
  std::string Flow;
  for (BootEvent E : R.Flow) Flow += (Flow.empty () ? "" : ", ") + std::string (BootEventName (E));
  Line ("  flow    " + Flow);
  if (R.TscFrequencyHz) Line (fmt::format ("  TSC     {} Hz published", *R.TscFrequencyHz));
  else Line ("  TSC     no frequency published");
  for (const std::string &N : R.Notes) Line ("  note    " + N);

  Line ();
  Line (fmt::format ("PCI tree ({} functions)", R.FinalConfig.size ()));
  T += FormatPciTree (R.FinalConfig, Ids);

  Line ();
  bool   SeveralWalks = !R.Functions.empty () && R.Functions.back ().Walk > 1;
  Line ("Subsystem IDs, in walk order");
  Line (fmt::format ("  {}{:<12}  {:<9}  {:<10}  {:<7}  {:<8}  {}", SeveralWalks ? "walk  " : "", "function", "IDs",
                     "SSID:SVID", "writer", "register", "name"));
  std::map<Writer, size_t> Count;
  for (const FunctionOutcome &F : R.Functions) {
    ++Count[F.WrittenBy];
    std::string Reg = F.Register ? fmt::format ("{:#x}", *F.Register) : std::string ("-");
    std::string Value = fmt::format ("{:04x}:{:04x}", F.SsidSvid >> 16, F.SsidSvid & 0xFFFF);
    std::string Extra;
    if (F.Register && F.ReadBack && *F.ReadBack != F.SsidSvid)
      Extra = fmt::format ("  (reads back {:04x}:{:04x})", *F.ReadBack >> 16, *F.ReadBack & 0xFFFF);
    if (F.WrittenBy == Writer::None && F.ChipsetResult)
      Extra += "  (chipset services: " + StatusName (*F.ChipsetResult) + "; no subsystem ID register)";
    else if (F.WrittenBy == Writer::None)
      Extra += "  (no subsystem ID register)";
    Line (fmt::format ("  {}{:<12}  {:04x}:{:04x}  {:<10}  {:<7}  {:<8}  {}{}",
                       SeveralWalks ? fmt::format ("{:<4}  ", F.Walk) : "", Bdf (F.Location), F.VendorId, F.DeviceId,
                       Value, WriterName (F.WrittenBy), Reg, Name (Ids, F.VendorId, F.DeviceId), Extra));
  }
  Line (fmt::format ("  {} {}: {} generic, {} chipset, {} hook, {} none", R.Functions.size (),
                     SeveralWalks ? "visits" : "functions",
                     Count[Writer::Generic], Count[Writer::Chipset], Count[Writer::Hook], Count[Writer::None]));
  if (!R.Unreached.empty ()) {
    Line (fmt::format ("  {} functions of the board were never walked:", R.Unreached.size ()));
    for (const UnreachedFunction &U : R.Unreached)
      Line (fmt::format ("  {:<12}  {:04x}:{:04x}  {}", Bdf (U.Location), U.VendorId, U.DeviceId, U.Reason));
  }

  Line ();
  const BootScriptSnapshot &S = R.BootScript;
  if (!S.Present) {
    Line ("Boot script: none (the driver created no table)");
  } else {
    Line (fmt::format ("Boot script at {:#x}: {} bytes in use, {} pages, {}", S.Base, S.ScriptLength, S.PageCount,
                       S.Locked ? "closed and locked at ready to lock" : "still open"));
    Line (fmt::format ("  {:<6}  {:<16}  {:<5}  {:<5}  {:<16}  {}", "offset", "opcode", "width", "count", "address",
                       "data"));
    for (const BootScriptEntry &E : S.Decoded.Entries) {
      bool Pci = E.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
      Line (fmt::format ("  {:#06x}  {:<16}  {:<5}  {:<5}  {:<16}  {}", E.Offset, BootScriptOpCodeName (E.OpCode),
                         Pci ? std::to_string (E.Width) : "", Pci ? std::to_string (E.Count) : "",
                         Pci ? ScriptAddress (E) : "", Pci ? Hex (E.Data, " ") : ""));
    }
    if (!S.Decoded.Ok ()) Line ("  does not decode: " + S.Decoded.Error);
  }

  Line ();
  std::vector<std::string> Log;
  std::string              Console;
  for (const StatusCodeEntry &C : R.StatusCodes)
    if (C.Kind != StatusCodeKind::Other) Console += C.Kind == StatusCodeKind::Assertion ? Trim (C.Text) + "\n" : C.Text;
  size_t Start = 0;
  while (Start < Console.size ()) {
    size_t End = Console.find ('\n', Start);
    if (End == std::string::npos) End = Console.size ();
    if (End > Start) Log.push_back (Console.substr (Start, End - Start));
    Start = End + 1;
  }
  Line (fmt::format ("Debug log ({} lines from {} status codes)", Log.size (), R.StatusCodes.size ()));
  for (const std::string &L : Log) Line ("  " + L);

  Line ();
  Line (fmt::format ("Lock boxes ({})", R.LockBoxes.size ()));
  for (const LockBoxEntry &L : R.LockBoxes)
    Line (fmt::format ("  {}  {:<38}  {:>6} bytes from {:#x}{}", Guid::FromEfi (L.Guid).ToString (), GuidName (L.Guid),
                       L.Length, L.Home, (L.Attributes & 1) ? ", restore in place" : ""));

  if (R.S3) {
    Line ();
    const S3Outcome &O = *R.S3;
    if (O.Ok ())
      Line (fmt::format ("S3 resume: {} configuration writes replayed; every programmed value came back", O.Replayed));
    else
      Line (fmt::format ("S3 resume FAILED: {} writes replayed, {} values did not come back, {} errors", O.Replayed,
                         O.Mismatches.size (), O.Errors.size ()));
    for (const std::string &E : O.Errors) Line ("  error: " + E);
    for (const S3Check &M : O.Checks)
      Line (M.Ok ? fmt::format ("  {} {:#x}: {:0{}x} came back", Bdf (M.Location), M.Register, M.Actual, 2 * M.Bytes)
                 : fmt::format ("  {} {:#x}: expected {:#0{}x}, found {:#0{}x}: {}", Bdf (M.Location), M.Register,
                                M.Expected, 2 + 2 * M.Bytes, M.Actual, 2 + 2 * M.Bytes, M.Reason));
    for (const S3Check &M : O.NotInScript)
      Line (fmt::format ("  {} {:#x}: {:08x} before, {:08x} after the resume ({})", Bdf (M.Location), M.Register,
                         M.Expected, M.Actual, M.Reason));
  }
  return T;
}

std::string JsonReportText (const SimulationResult &R, const PciIds &Ids) {
  // Message texts come from the module: bytes that are not UTF-8 are
  // replaced rather than refused.
  return FormatJsonReport (R, Ids).dump (2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

void WriteReportFiles (const std::filesystem::path &Dir, const SimulationResult &R, const PciIds &Ids) {
  std::error_code Ec;
  std::filesystem::create_directories (Dir, Ec);
  if (Ec) throw std::runtime_error (Dir.string () + ": cannot create: " + Ec.message ());
  auto Write = [&] (const std::string &Name, const std::string &Bytes) {
    std::filesystem::path P = Dir / Name;
    std::ofstream Out (P, std::ios::binary);
    Out.write (Bytes.data (), static_cast<std::streamsize> (Bytes.size ()));
    if (!Out) throw std::runtime_error (P.string () + ": cannot write");
  };
  Write ("report.json", JsonReportText (R, Ids));
  Write ("bootscript.bin", std::string (R.BootScript.Table.begin (), R.BootScript.Table.end ()));
  std::vector<BoardFunction> Named = R.FinalConfig;
  for (BoardFunction &F : Named) F.Label = Name (Ids, F.VendorId (), F.DeviceId ());
  Write ("config-after.txt", FormatLspciDump (Named));
}

}  // namespace kelvane::host
