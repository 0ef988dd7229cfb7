// A fixed sequence of file operations, one per line of output, for the tests
// of the fault shim: "<call> ok" or "<call> errno <n>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

void Report(const char* call, bool ok) {
  if (ok) {
    printf("%s ok\n", call);
  } else {
    printf("%s errno %d\n", call, errno);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  std::string a = dir + "/a", b = dir + "/b", c = dir + "/c", d = dir + "/d";
  int fd = open(a.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  Report("open", fd >= 0);
  Report("write", write(fd, "x", 1) == 1);
  Report("fsync", fsync(fd) == 0);
  Report("close", close(fd) == 0);
  Report("rename", rename(a.c_str(), b.c_str()) == 0);
  FILE* file = fopen(c.c_str(), "wb");
  Report("fopen", file != nullptr);
  static char block[3 * BUFSIZ];
  Report("fwrite", file != nullptr && fwrite(block, 1, sizeof block, file) == sizeof block);
  Report("fclose", file != nullptr && fclose(file) == 0);
  Report("unlink", unlink(b.c_str()) == 0);
  Report("mkdir", mkdir(d.c_str(), 0755) == 0);
  return 0;
}
