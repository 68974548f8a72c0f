// The system calls the command helper makes, made directly: the helper is built without a C
// library (see freestanding.cpp), because on a machine where every page of a program's start
// costs tens of microseconds, setting one up was a third of what the helper added to a command.
// Each answers as the kernel does: a result >= 0, or minus the error number.
#pragma once

#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace execution::helper::sys {

inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

template <class T>
long arg(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

inline long read(int fd, void* buffer, std::size_t size) { return call(SYS_read, fd, arg(buffer), static_cast<long>(size)); }
inline long write(int fd, const void* data, std::size_t size) {
  return call(SYS_write, fd, arg(data), static_cast<long>(size));
}
inline long writev(int fd, const struct iovec* parts, int count) { return call(SYS_writev, fd, arg(parts), count); }
inline long pread(int fd, void* buffer, std::size_t size, long offset) {
  return call(SYS_pread64, fd, arg(buffer), static_cast<long>(size), offset);
}
inline long open(const char* path, int flags) { return call(SYS_openat, AT_FDCWD, arg(path), flags); }
inline long close(int fd) { return call(SYS_close, fd); }
inline long close_range(unsigned first, unsigned last, unsigned flags) {
  return call(SYS_close_range, first, last, flags);
}
inline long fcntl(int fd, int command, long value) { return call(SYS_fcntl, fd, command, value); }
inline long fstat(int fd, struct stat* st) { return call(SYS_fstat, fd, arg(st)); }
inline long stat(const char* path, struct stat* st) { return call(SYS_newfstatat, AT_FDCWD, arg(path), arg(st), 0); }
inline long prctl(int option, long value) { return call(SYS_prctl, option, value, 0, 0, 0); }
inline long mmap_anonymous(std::size_t size) {
  return call(SYS_mmap, 0, static_cast<long>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
inline long mremap(void* at, std::size_t old_size, std::size_t new_size) {
  return call(SYS_mremap, arg(at), static_cast<long>(old_size), static_cast<long>(new_size), MREMAP_MAYMOVE);
}
inline long wait4(pid_t pid, int* status) { return call(SYS_wait4, pid, arg(status), 0, 0); }
inline long execve(const char* path, char* const* argv, char* const* envp) {
  return call(SYS_execve, arg(path), arg(argv), arg(envp));
}
inline long execveat(int fd, const char* path, char* const* argv, char* const* envp, int flags) {
  return call(SYS_execveat, fd, arg(path), arg(argv), arg(envp), flags);
}
[[noreturn]] inline void exit(int code) {
  call(SYS_exit_group, code);
  __builtin_unreachable();
}

// The kernel's own sigaction record (the C library's differs from it).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
inline long default_signal_action(int signal) {
  KernelSigaction action{SIG_DFL, 0, nullptr, 0};
  return call(SYS_rt_sigaction, signal, arg(&action), 0, sizeof action.mask);
}
inline long unblock_all_signals() {
  std::uint64_t none = 0;
  return call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, sizeof none);
}

}  // namespace execution::helper::sys
