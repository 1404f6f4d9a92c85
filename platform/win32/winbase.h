#pragma once
// Global memory: blocks that are allocated, locked to get their address, found again from that
// address, and freed.

#include <cstddef>

using UINT = unsigned int;
using SIZE_T = std::size_t;
using BOOL = int;
using HGLOBAL = void*;
using LPVOID = void*;
using LPCVOID = const void*;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_DDESHARE = 0x2000;
inline constexpr UINT GMEM_SHARE = GMEM_DDESHARE;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

/// A block of dwBytes bytes; 0 when it cannot be had. Zero-filled with GMEM_ZEROINIT only.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
/// The block's address; the lock count goes up. 0 for a handle that is not a block.
LPVOID GlobalLock(HGLOBAL hMem);
/// The lock count goes down; nonzero while the block stays locked.
BOOL GlobalUnlock(HGLOBAL hMem);
/// The block whose address is pMem; 0 for an address that is not the start of a block.
HGLOBAL GlobalHandle(LPCVOID pMem);
/// Frees the block: 0 on success, hMem when it is not a block.
HGLOBAL GlobalFree(HGLOBAL hMem);

namespace win32 {
/// Tests: the next Count allocations fail as if memory had run out.
void FailNextGlobalAllocs(int Count);
/// Blocks allocated and not yet freed.
int LiveGlobalBlocks();
}  // namespace win32
