// The client's bundle holds its private key: the bytes a bundle record owns are wiped before they
// go back to the heap. This program's own array new and delete let the test see a block's bytes at
// the moment it is freed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "access/request_info.h"

namespace {

std::atomic<const void*> watched{nullptr};
size_t watchedSize = 0;
std::array<unsigned char, 256> bytesAtFree{};
bool freed = false;

void watch(const void* block, size_t size) {
  bytesAtFree.fill(0xEE);
  freed = false;
  watchedSize = size;
  watched = block;
}

void* allocate(size_t n) { return std::malloc(n == 0 ? 1 : n); }

void release(void* block) noexcept {
  if (block != nullptr && block == watched.load()) {
    std::memcpy(bytesAtFree.data(), block, watchedSize);
    freed = true;
    watched = nullptr;
  }
  std::free(block);
}

}  // namespace

// Every array form goes through malloc and free, so the sanitizers still see each block.
void* operator new[](size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

TEST(BundleBytes, AnOwnedBundleIsWipedBeforeItIsFreed) {
  enum class Drop { Replaced, Released, Destroyed };
  for (Drop drop : {Drop::Replaced, Drop::Released, Drop::Destroyed}) {
    SCOPED_TRACE(static_cast<int>(drop));
    constexpr size_t kSize = 200;
    auto* bundle = new unsigned char[kSize];
    std::memset(bundle, 0x5a, kSize);
    {
      PKCS12Cert cert;
      cert.assign(bundle, kSize);
      watch(bundle, kSize);
      if (drop == Drop::Replaced) cert.assign(new unsigned char[8], 8);
      if (drop == Drop::Released) cert.release();
    }
    ASSERT_TRUE(freed);
    for (size_t k = 0; k < kSize; ++k) ASSERT_EQ(bytesAtFree[k], 0) << "byte " << k;
  }
}

}  // namespace
