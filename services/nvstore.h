// Non-volatile item store: small named items in two flash sectors, written
// through the boot ROM's programming call, safe against a power cut at any
// point of a write (the old value or the new one survives, never garbage).
// Holds up to 15 items; nothing to initialise (every call reads the flash).
#pragma once

// Names of 1 to 7 characters; values of at most kNvstoreMaxLen bytes.
constexpr int kNvstoreMaxLen = 64;

// *pLength holds the buffer's size on entry and the item's length on
// return. 0 when the item exists and was copied; -1 when not, when it does
// not fit, or on a bad argument (the buffer and *pLength are then left
// untouched).
int nvstoreRead(const char* pName, void* pBuf, unsigned char* pLength);
// 0 when stored (or already stored with the same value); -1 on a bad
// argument, when a new item finds the store full, or on a flash failure.
// pBuf may be null for an empty value.
int nvstoreWrite(const char* pName, const void* pBuf, unsigned char length);
