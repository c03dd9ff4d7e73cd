// Linked into a copy of uvcflags.exe (with its own main) so that every
// allocation fails: shows how a run that runs out of memory ends on
// Windows, where the C runtime's abort would add a message of its own.

#include <cstdlib>
#include <new>

void* operator new(std::size_t) {
  throw std::bad_alloc();
}
// Nothing is ever allocated, but the library's deletes must still link.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
