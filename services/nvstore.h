// Non-volatile item store: small named items in two flash sectors, written
// through the boot ROM's programming call, safe against a power cut at any
// point of a write (the old value or the new one survives, never garbage).
#pragma once

// Names of at most 7 characters; values of at most kNvstoreMaxLen bytes.
constexpr int kNvstoreMaxLen = 64;

// *pLength holds the buffer's size on entry and the item's length on
// return. 0 when the item exists and was copied; -1 when not (the buffer is
// then left untouched) or when it does not fit.
int nvstoreRead(const char* pName, void* pBuf, unsigned char* pLength);
// 0 when stored; -1 on a bad argument or a flash failure.
int nvstoreWrite(const char* pName, const void* pBuf, unsigned char length);
