// What the command helper has in place of a C library: its entry point, the relocation of its own
// addresses (it is a position-independent executable, so they move from run to run), and the
// four memory functions the compiler may call on its own. Nothing here may use a relocated
// address before the relocation is done, nor any thread-local storage at all (there is none).
#include <cstddef>
#include <cstdint>

#include <elf.h>

#include "execution/helper/system_calls.hpp"

int main(int argc, char** argv);

extern "C" {

// Where the helper is loaded (its ELF header) and its dynamic section, both found relative to
// the code, so before any relocation.
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
extern Elf64_Dyn _DYNAMIC[] __attribute__((visibility("hidden")));

namespace {

void write_text(const char* text) {
  std::size_t size = 0;
  while (text[size] != '\0') ++size;
  execution::helper::sys::write(2, text, size);
}

// A static position-independent executable needs only relative relocations: each adds the load
// address to a stored offset. Any other kind means a build the helper cannot run as; it stops.
void relocate_self() {
  const auto base = reinterpret_cast<std::uintptr_t>(__ehdr_start);
  std::uintptr_t table = 0;
  std::size_t size = 0;
  std::size_t entry = sizeof(Elf64_Rela);
  bool other = false;
  for (const Elf64_Dyn* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_RELA: table = base + d->d_un.d_ptr; break;
      case DT_RELASZ: size = d->d_un.d_val; break;
      case DT_RELAENT: entry = d->d_un.d_val; break;
      case DT_REL:
#ifdef DT_RELR
      case DT_RELR:
#endif
      case DT_JMPREL: other = true; break;
      default: break;
    }
  }
  for (std::size_t at = 0; !other && at < size; at += entry) {
    const auto* rela = reinterpret_cast<const Elf64_Rela*>(table + at);
    if (ELF64_R_TYPE(rela->r_info) != R_X86_64_RELATIVE) {
      other = true;
      break;
    }
    *reinterpret_cast<std::uintptr_t*>(base + rela->r_offset) = base + static_cast<std::uintptr_t>(rela->r_addend);
  }
  if (other) {
    write_text("vorlanthe-command-helper: built with relocations it cannot apply\n");
    execution::helper::sys::exit(127);
  }
}

}  // namespace

// The kernel's start: the argument count, the arguments and the environment on the stack.
[[noreturn, gnu::used]] void helper_start(long* stack) {
  relocate_self();
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  execution::helper::sys::exit(main(argc, argv));
}

__asm__(
    ".text\n"
    ".global _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call helper_start\n"
    "  hlt\n");

void* memset(void* to, int value, std::size_t size) {
  auto* p = static_cast<unsigned char*>(to);
  while (size-- > 0) *p++ = static_cast<unsigned char>(value);
  return to;
}

void* memcpy(void* to, const void* from, std::size_t size) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  while (size-- > 0) *d++ = *s++;
  return to;
}

void* memmove(void* to, const void* from, std::size_t size) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (d < s) {
    while (size-- > 0) *d++ = *s++;
  } else {
    while (size-- > 0) d[size] = s[size];
  }
  return to;
}

int memcmp(const void* a, const void* b, std::size_t size) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; size > 0; --size, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
