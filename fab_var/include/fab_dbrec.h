// Stored records and record handles: reading a record into a handle, changing and deleting it
// together with its index keys, creating the data sets of a new database, and a small growable
// buffer for the key and field lists.
#pragma once
#include <cstdint>
#include <cstring>

#include "dref.h"
#include "fab_vfile.h"
#include "labrec.h"

// The file number of the data set used by the last ReadDbRec.
extern uint8_t __LastUsedFileNo;

// Index upkeep around a change and a delete. Until the index layer installs its own, both do
// nothing and succeed.
//   ModRecIdxHook: the change callback (id, old size, old packet, new size, new packet); a
//                  non-zero result leaves the stored record unchanged.
//   DelRecIdxHook: called before a delete; a non-zero result stops the delete.
typedef int (*TDelRecIdxHook)(PMemRec mr);
extern it_rec_proc_fn ModRecIdxHook;
extern TDelRecIdxHook DelRecIdxHook;
int NoModRecIdx(TDref* id, uint16_t old_size, void* old_data, uint16_t new_size, void* new_data);
int NoDelRecIdx(PMemRec mr);

int ReadDbRec(PMemRec mr, PDref ref);
int _ReadDbRec(uint8_t file_no, PMemRec mr, PDref ref);
void FillMemRec(PMemRec mr);
int ChangeDbRec(PMemRec mr);
int DelDbRec(PMemRec mr);
int DbDatCreate();
int DbDatOpen();

// The record-memory hooks of the data sets when record buffers are packets.
void* PacketVrecAlloc(uint16_t size);
void PacketVrecFree(void* buf);

// Growable buffer: the data pointer has the capacity (i32) and the used length (i32) in the 8
// bytes in front of it. A null pointer is an empty buffer.
enum : uint32_t { DynMemAllocUnit = 2000 };
void* AllocDinMem();
void FreeDinMem(void** p);
// Makes room for len more bytes (a new buffer for a null pointer; growth in whole units while the
// capacity is not above the used length plus len) and returns where they start; null, with the
// buffer untouched, when memory runs out or the size passes an i32. ExpDinMemGrow is the growing
// part: ExpDinMem calls it only when the buffer is null or too small.
void* ExpDinMemGrow(void** p, uint32_t len);
inline void* ExpDinMem(void** p, uint32_t len) {
  // The usual case, without a call: room in the buffer, the used length moves on.
  if (p && *p) {
    int32_t* head = static_cast<int32_t*>(*p) - 2;  // capacity, used length
    const int64_t need = int64_t(head[1]) + len;
    if (head[0] > need) {
      void* at = static_cast<char*>(*p) + head[1];
      head[1] = int32_t(need);
      return at;
    }
  }
  return ExpDinMemGrow(p, len);
}
inline void* ConcDinMem(void** p, const void* data, uint32_t len) {
  void* at = ExpDinMem(p, len);
  if (at && len) std::memcpy(at, data, len);
  return at;
}
// Gives back the last len bytes of the used length (the capacity stays).
void ShrinkDinMem(void* p, uint32_t len);
// Capacity and used length of a buffer (0 for a null one).
int32_t DinMemCapacity(const void* p);
int32_t DinMemUsed(const void* p);

template <class T>
inline void FreeDinMem(T** p) {
  void* v = *p;
  FreeDinMem(&v);
  *p = static_cast<T*>(v);
}
template <class T>
inline void* ExpDinMem(T** p, uint32_t len) {
  void* v = *p;
  void* r = ExpDinMem(&v, len);
  *p = static_cast<T*>(v);
  return r;
}
template <class T>
inline void* ConcDinMem(T** p, const void* data, uint32_t len) {
  void* v = *p;
  void* r = ConcDinMem(&v, data, len);
  *p = static_cast<T*>(v);
  return r;
}
