/*
 * Hands out heap memory through handles, which are pointers to Block records held in one
 * process-wide registry. Calls that take a handle look it up there under the mutex before reading
 * the record, so an unknown pointer is refused without being dereferenced. A second index leads
 * from a data address back to its handle.
 */
#include "win32/winbase.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

struct Block {
  void* Data;
  SIZE_T Size;
  int Locks;
};

struct Heap {
  std::mutex Lock;
  std::set<Block*> Blocks;  // the handles
  std::map<const void*, Block*> ByAddress;
  int FailNext = 0;
};

Heap& TheHeap() {
  static Heap* h = new Heap;  // never destroyed: blocks may be freed by static destructors
  return *h;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  Heap& h = TheHeap();
  {
    std::lock_guard lock(h.Lock);
    if (h.FailNext > 0) {
      --h.FailNext;
      return nullptr;
    }
  }
  // Zero bytes become one, since malloc(0) may return null, which would read as a failed
  // allocation.
  void* data = std::malloc(dwBytes == 0 ? 1 : dwBytes);
  if (data == nullptr) return nullptr;
  if ((uFlags & GMEM_ZEROINIT) != 0) std::memset(data, 0, dwBytes);
  auto* b = new Block{data, dwBytes, 0};
  std::lock_guard lock(h.Lock);
  h.Blocks.insert(b);
  h.ByAddress.emplace(data, b);
  return b;
}

LPVOID GlobalLock(HGLOBAL hMem) {
  Heap& h = TheHeap();
  std::lock_guard lock(h.Lock);
  auto it = h.Blocks.find(static_cast<Block*>(hMem));
  if (it == h.Blocks.end()) return nullptr;
  ++(*it)->Locks;
  return (*it)->Data;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
  Heap& h = TheHeap();
  std::lock_guard lock(h.Lock);
  auto it = h.Blocks.find(static_cast<Block*>(hMem));
  if (it == h.Blocks.end() || (*it)->Locks == 0) return 0;
  // After two locks, the first unlock returns 1 and the second 0; a third stops at the check
  // above.
  return --(*it)->Locks;
}

HGLOBAL GlobalHandle(LPCVOID pMem) {
  Heap& h = TheHeap();
  std::lock_guard lock(h.Lock);
  auto it = h.ByAddress.find(pMem);
  return it == h.ByAddress.end() ? nullptr : it->second;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  Heap& h = TheHeap();
  Block* b = static_cast<Block*>(hMem);
  {
    std::lock_guard lock(h.Lock);
    if (h.Blocks.erase(b) == 0) return hMem;
    // Both entries go before the memory is released: another thread's malloc may reuse the address
    // at once, and emplace would not replace a stale entry.
    h.ByAddress.erase(b->Data);
  }
  std::free(b->Data);
  delete b;
  return nullptr;
}

void win32::FailNextGlobalAllocs(int Count) {
  Heap& h = TheHeap();
  std::lock_guard lock(h.Lock);
  h.FailNext = Count;
}

int win32::LiveGlobalBlocks() {
  Heap& h = TheHeap();
  std::lock_guard lock(h.Lock);
  return static_cast<int>(h.Blocks.size());
}
