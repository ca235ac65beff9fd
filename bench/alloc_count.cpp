// Counting allocator for the bench binary: every malloc-family call and every
// operator new of the process passes through here and is counted per thread,
// then handed to the C library's own allocator.
#include "alloc_count.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {
// Constant-initialised, so the first access from inside malloc needs no
// allocation of its own.
thread_local uint64_t t_allocations = 0;
}  // namespace

namespace zel {
namespace bench {
uint64_t ThreadAllocations() { return t_allocations; }
}  // namespace bench
}  // namespace zel

extern "C" {

void* malloc(size_t size) {
    ++t_allocations;
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    ++t_allocations;
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    ++t_allocations;
    return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t alignment, size_t size) {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    ++t_allocations;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

// operator new goes to the counted malloc; the plain forms are replaced so the
// count does not depend on how the C++ runtime was built.
namespace {
void* NewOrThrow(size_t size) {
    if (size == 0) size = 1;
    void* p = malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void* AlignedNewOrThrow(size_t size, std::align_val_t alignment) {
    if (size == 0) size = 1;
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(alignment), size) != 0) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(size_t size) { return NewOrThrow(size); }
void* operator new[](size_t size) { return NewOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new(size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
