// Preloaded into a run of the zpf tool: sends the process a signal as it
// opens a file for writing whose path holds a given text, so that a test can
// interrupt it at one exact step. A test artefact only.
//   ZPF_INTERRUPT_PATH=text    the path to wait for
//   ZPF_INTERRUPT_SIGNAL=n     the signal (default SIGTERM)
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void InterruptOn(const char* path, const char* mode) {
  const char* text = getenv("ZPF_INTERRUPT_PATH");
  if (text == nullptr || path == nullptr || mode == nullptr || strchr(mode, 'w') == nullptr) return;
  if (strstr(path, text) == nullptr) return;
  const char* number = getenv("ZPF_INTERRUPT_SIGNAL");
  raise(number != nullptr ? atoi(number) : SIGTERM);
}

typedef FILE* (*OpenFunction)(const char*, const char*);

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
  InterruptOn(path, mode);
  static OpenFunction real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "fopen"));
  return real(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  InterruptOn(path, mode);
  static OpenFunction real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "fopen64"));
  return real(path, mode);
}
