// Preloaded into a run of a tool (zpf, mendra-pack): sends the process a
// signal as it opens a file for writing whose path holds a given text, so that a test can
// interrupt it at one exact step. A test artefact only.
//   ZPF_INTERRUPT_PATH=text    the path to wait for
//   ZPF_INTERRUPT_SIGNAL=n     the signal (default SIGTERM)
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void InterruptOn(const char* path, const char* mode) {
  const char* text = getenv("ZPF_INTERRUPT_PATH");
  if (text == nullptr || path == nullptr || mode == nullptr || strchr(mode, 'w') == nullptr) return;
  if (strstr(path, text) == nullptr) return;
  const char* number = getenv("ZPF_INTERRUPT_SIGNAL");
  (void)raise(number != nullptr ? int(strtol(number, nullptr, 10))
                                : SIGTERM);  // does not return when delivered
}

typedef FILE* (*OpenFunction)(const char*, const char*);
typedef int (*OpenCall)(const char*, int, ...);
typedef int (*OpenAtCall)(int, const char*, int, ...);

int OpenWith(const char* name, const char* path, int flags, va_list arguments) {
  mode_t mode = (flags & O_CREAT) != 0 ? mode_t(va_arg(arguments, int)) : 0;
  if ((flags & (O_WRONLY | O_RDWR)) != 0) InterruptOn(path, "w");
  OpenCall real = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, name));
  return real(path, flags, mode);
}

int OpenAtWith(const char* name, int folder, const char* path, int flags, va_list arguments) {
  mode_t mode = (flags & O_CREAT) != 0 ? mode_t(va_arg(arguments, int)) : 0;
  if ((flags & (O_WRONLY | O_RDWR)) != 0) InterruptOn(path, "w");
  OpenAtCall real = reinterpret_cast<OpenAtCall>(dlsym(RTLD_NEXT, name));
  return real(folder, path, flags, mode);
}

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

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int result = OpenWith("open", path, flags, arguments);
  va_end(arguments);
  return result;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int result = OpenWith("open64", path, flags, arguments);
  va_end(arguments);
  return result;
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int result = OpenAtWith("openat", folder, path, flags, arguments);
  va_end(arguments);
  return result;
}

extern "C" int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int result = OpenAtWith("openat64", folder, path, flags, arguments);
  va_end(arguments);
  return result;
}
