#include "Loader/RunEnd.h"

#include <sys/uio.h>
#include <unistd.h>

namespace kelvane::host {

namespace {

int  gEndFd = STDERR_FILENO;
char gEndTag = 0;
int  gEndStatus = 1;

}  // namespace

void SetRunEnding (int Fd, char Tag, int ExitStatus)
{
  gEndFd = Fd;
  gEndTag = Tag;
  gEndStatus = ExitStatus;
}

void EndRunWithLine (const char *Line, size_t Length)
{
  // One writev: a pipe takes it whole (it is far below PIPE_BUF), so the
  // reader never sees a tag without its line.
  char  Tag = gEndTag;
  iovec Parts[2] = {{&Tag, 1}, {const_cast<char *>(Line), Length}};
  const ssize_t Ignored = gEndTag != 0 ? writev (gEndFd, Parts, 2) : writev (gEndFd, Parts + 1, 1);
  (void) Ignored;
  _exit (gEndStatus);
}

}  // namespace kelvane::host
