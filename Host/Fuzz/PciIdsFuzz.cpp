// The pci.ids reader on any text, against a plain reading of the format
// written here: every vendor, device, subsystem and class the text lists
// answers the same name from the lazy reader (which indexes first and reads
// a vendor's block on first use), whichever order the look-ups come in, and
// IDs the text does not list answer nothing.
#include "Board/PciIds.h"
#include "Fuzz/FuzzSupport.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kelvane::host;

namespace {

std::optional<uint16_t> Hex (std::string_view S, size_t Digits)
{
  if (S.size () < Digits) {
    return std::nullopt;
  }
  unsigned V = 0;
  for (char C : S.substr (0, Digits)) {
    const int D = (C >= '0' && C <= '9') ? C - '0' : (C >= 'a' && C <= 'f') ? C - 'a' + 10 : (C >= 'A' && C <= 'F') ? C - 'A' + 10 : -1;
    if (D < 0) {
      return std::nullopt;
    }
    V = V * 16 + unsigned (D);
  }
  return uint16_t (V);
}

// "ID  name": the name, when the line has that shape.
std::optional<std::string> Named (std::string_view S, size_t Digits)
{
  if (!Hex (S, Digits) || S.size () <= Digits + 2 || S[Digits] != ' ' || S[Digits + 1] != ' ') {
    return std::nullopt;
  }
  return std::string (S.substr (Digits + 2));
}

struct Reference {
  struct Vendor {
    std::string Name;
    std::map<uint16_t, std::string> Devices;
    std::map<std::tuple<uint16_t, uint16_t, uint16_t>, std::string> Subsystems;
  };
  std::map<uint16_t, Vendor> Vendors;
  std::map<uint8_t, std::string> Bases;
  std::map<std::pair<uint8_t, uint8_t>, std::string> Classes;
};

// One pass, top to bottom. A vendor listed again starts over (the later
// block counts); a class listed again adds to what it had.
Reference Read (std::string_view Text)
{
  Reference R;
  enum class In { Nothing, Vendor, Class } Where = In::Nothing;
  Reference::Vendor *V = nullptr;
  uint8_t Base = 0;
  std::optional<uint16_t> Device;
  size_t Pos = 0;
  while (Pos < Text.size ()) {
    size_t End = Text.find ('\n', Pos);
    if (End == std::string_view::npos) {
      End = Text.size ();
    }
    std::string_view Line = Text.substr (Pos, End - Pos);
    Pos = End + 1;
    if (!Line.empty () && Line.back () == '\r') {
      Line.remove_suffix (1);
    }
    if (Line.empty () || Line[0] == '#') {
      continue;
    }
    size_t Tabs = 0;
    while (Tabs < Line.size () && Line[Tabs] == '\t') {
      Tabs++;
    }
    const std::string_view Body = Line.substr (Tabs);
    if (Tabs == 0) {
      Where = In::Nothing;
      if (Line.size () > 2 && Line[0] == 'C' && Line[1] == ' ') {
        if (auto Name = Named (Line.substr (2), 2)) {
          Where = In::Class;
          Base = uint8_t (*Hex (Line.substr (2), 2));
          R.Bases[Base] = *Name;
        }
      } else if (auto Name = Named (Line, 4)) {
        Where = In::Vendor;
        V = &R.Vendors[*Hex (Line, 4)];
        *V = {*Name, {}, {}};
        Device.reset ();
      }
    } else if (Where == In::Vendor && Tabs == 1) {
      Device.reset ();
      if (auto Name = Named (Body, 4)) {
        Device = *Hex (Body, 4);
        V->Devices[*Device] = *Name;
      }
    } else if (Where == In::Vendor && Tabs == 2 && Device && Body.size () > 9 && Body[4] == ' ' && Hex (Body, 4)) {
      if (auto Name = Named (Body.substr (5), 4)) {
        V->Subsystems[{*Device, *Hex (Body, 4), *Hex (Body.substr (5), 4)}] = *Name;
      }
    } else if (Where == In::Class && Tabs == 1) {
      if (auto Name = Named (Body, 2)) {
        R.Classes[{Base, uint8_t (*Hex (Body, 2))}] = *Name;
      }
    }
  }
  return R;
}

void Expect (const std::optional<std::string> &Got, const std::optional<std::string> &Want, const std::string &What)
{
  if (Got != Want) {
    fuzz::Fail (What + ": the reader answers \"" + Got.value_or ("(nothing)") + "\", the text lists \"" +
                Want.value_or ("(nothing)") + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  const uint8_t Order = In.U8 ();
  const uint16_t Stray = In.U16 ();
  const std::span<const uint8_t> Rest = In.Rest ();
  const std::string Text (Rest.begin (), Rest.end ());
  const Reference R = Read (Text);
  const PciIds Db = PciIds::FromText (Text);

  if (Db.Empty () != (R.Vendors.empty () && R.Bases.empty ())) {
    fuzz::Fail ("the reader is empty where the text lists names, or the other way round");
  }
  // Vendors first or classes first, and vendors front to back or back to
  // front: the lazy reads must not depend on what was asked before.
  auto Vendors = [&] {
    std::vector<uint16_t> Ids;
    for (const auto &[Id, V] : R.Vendors) {
      Ids.push_back (Id);
    }
    if ((Order & 2) != 0) {
      std::reverse (Ids.begin (), Ids.end ());
    }
    for (uint16_t Id : Ids) {
      const Reference::Vendor &V = R.Vendors.at (Id);
      Expect (Db.Vendor (Id), V.Name, "vendor " + std::to_string (Id));
      for (const auto &[D, Name] : V.Devices) {
        Expect (Db.Device (Id, D), Name, "device " + std::to_string (Id) + ":" + std::to_string (D));
        if (Db.Describe (Id, D) != V.Name + " " + Name) {
          fuzz::Fail ("Describe does not join the vendor's and the device's names");
        }
      }
      for (const auto &[K, Name] : V.Subsystems) {
        const auto [D, Sv, Sd] = K;
        Expect (Db.Subsystem (Id, D, Sv, Sd), Name, "subsystem " + std::to_string (D) + " " + std::to_string (Sv));
      }
      if (!V.Devices.count (Stray)) {
        Expect (Db.Device (Id, Stray), std::nullopt, "an unlisted device");
      }
    }
    if (!R.Vendors.count (Stray)) {
      Expect (Db.Vendor (Stray), std::nullopt, "an unlisted vendor");
      if (!Db.Describe (Stray, Stray).empty ()) {
        fuzz::Fail ("an unlisted vendor is described");
      }
    }
  };
  auto Classes = [&] {
    for (const auto &[Base, Name] : R.Bases) {
      for (unsigned Sub = 0; Sub < 256; Sub += (Order & 4) != 0 ? 1 : 17) {
        auto It = R.Classes.find ({Base, uint8_t (Sub)});
        Expect (Db.Class (Base, uint8_t (Sub)), It != R.Classes.end () ? It->second : Name, "class " + std::to_string (Base));
      }
    }
    if (!R.Bases.count (uint8_t (Stray))) {
      Expect (Db.Class (uint8_t (Stray), 0), std::nullopt, "an unlisted class");
    }
  };
  if ((Order & 1) != 0) {
    Classes ();
    Vendors ();
  } else {
    Vendors ();
    Classes ();
  }
  return 0;
}
