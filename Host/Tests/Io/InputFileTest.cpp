// The input reader: what a whole read and a chunked read give back, and what
// each refuses. The refusals of a FIFO, a device, a folder and a file above
// its kind's limit are seen through the tool (Sim/CliTest.cpp, bad input).
#include "Io/InputFile.h"

#include "Board/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace kelvane::host {
namespace {

using ::testing::HasSubstr;

constexpr InputKind kSmall{"a test input", 4u << 20};

// Every byte distinct from its neighbours, so a chunk read twice or skipped shows.
std::string Pattern (size_t Size) {
  std::string Out (Size, '\0');
  for (size_t I = 0; I < Size; ++I) Out[I] = static_cast<char> ((I * 131 + I / 251) & 0xFF);
  return Out;
}

std::string ReadInChunks (InputFile &In, size_t ChunkBytes) {
  std::string       Out;
  std::vector<char> Buffer (ChunkBytes);
  while (const size_t N = In.ReadChunk (Buffer)) Out.append (Buffer.data (), N);
  return Out;
}

// An empty file, a line, and a file just past one chunk: the whole read
// and the chunked read (with the tool's chunk and with an odd small one)
// give back exactly the file.
TEST (InputFile, WholeAndChunkedReadsGiveBackTheFile) {
  test::TempDir Dir;
  for (const size_t Size : {size_t (0), size_t (7), kInputChunkBytes + 3}) {
    const std::string Data = Pattern (Size);
    const auto        Path = Dir.Write ("input", Data);
    InputFile         Whole = InputFile::Open (Path, kSmall);
    EXPECT_EQ (Whole.Size (), Size);
    EXPECT_EQ (Whole.ReadAll (), Data) << Size << " bytes, whole";
    EXPECT_EQ (Whole.ReadAll (), "") << "at the end, nothing more";
    for (const size_t Chunk : {kInputChunkBytes, size_t (5)}) {
      InputFile Chunked = InputFile::Open (Path, kSmall);
      EXPECT_EQ (ReadInChunks (Chunked, Chunk), Data) << Size << " bytes in chunks of " << Chunk;
    }
    EXPECT_EQ (ReadInputFile (Path, kSmall), Data);
  }
}

// A file written to while it is read is refused, never cut at its size;
// one cut short gives what it holds.
TEST (InputFile, AFileThatGrowsWhileReadIsRefusedOneThatShrinksGivesWhatItHolds) {
  test::TempDir Dir;
  const auto    Path = Dir.Write ("input", Pattern (100));
  for (const bool Chunked : {false, true}) {
    InputFile In = InputFile::Open (Path, kSmall, "growing.json");
    std::ofstream (Path, std::ios::binary | std::ios::app) << "more";
    try {
      Chunked ? ReadInChunks (In, 64) : In.ReadAll ();
      ADD_FAILURE () << "a file that grew was read" << (Chunked ? " in chunks" : "");
    } catch (const InputError &E) {
      EXPECT_THAT (E.what (), HasSubstr ("growing.json: grew past the 100 bytes it had when opened while it was read"));
    }
    std::filesystem::resize_file (Path, 100);
  }
  InputFile In = InputFile::Open (Path, kSmall);
  std::filesystem::resize_file (Path, 40);
  EXPECT_EQ (In.ReadAll (), Pattern (40));
}

// Standard input as a pipe (a writer the size cannot be known from) is read
// up to the limit and refused past it; redirected from a file too large, it
// is refused from the file's size.
TEST (InputFile, StandardInputIsReadUpToTheLimitAndRefusedPastIt) {
  constexpr InputKind kTiny{"a tiny input", 1000};
  struct Case {
    size_t      Bytes;
    bool        Pipe;
    const char *Refusal;  // nullptr: read whole
  };
  const Case Cases[] = {
      {1000, true, nullptr},
      {1001, true, "stdin: more than 1000 bytes, the most a tiny input can be; refusing to read further"},
      {1000, false, nullptr},
      {1001, false, "stdin: is 1001 bytes; the most a tiny input can be is 1000 bytes"},
  };
  test::TempDir Dir;
  const int     Saved = ::dup (STDIN_FILENO);
  for (const Case &C : Cases) {
    const std::string Data = Pattern (C.Bytes);
    if (C.Pipe) {
      int Ends[2];
      ASSERT_EQ (::pipe (Ends), 0);
      ASSERT_EQ (::write (Ends[1], Data.data (), Data.size ()), ssize_t (Data.size ())) << "fits the pipe's buffer";
      ::close (Ends[1]);
      ::dup2 (Ends[0], STDIN_FILENO);
      ::close (Ends[0]);
    } else {
      const int Fd = ::open (Dir.Write ("stdin", Data).c_str (), O_RDONLY);
      ::dup2 (Fd, STDIN_FILENO);
      ::close (Fd);
    }
    try {
      InputFile In = InputFile::StandardInput (kTiny, "stdin");
      EXPECT_EQ (In.Size ().has_value (), !C.Pipe);
      EXPECT_EQ (In.ReadAll (), Data) << C.Bytes;
      EXPECT_EQ (C.Refusal, nullptr) << C.Bytes << " bytes were read";
    } catch (const InputError &E) {
      ASSERT_NE (C.Refusal, nullptr) << E.what ();
      EXPECT_THAT (E.what (), HasSubstr (C.Refusal));
    }
  }
  ::dup2 (Saved, STDIN_FILENO);
  ::close (Saved);
}

}  // namespace
}  // namespace kelvane::host
