/*
 * Carries a transfer request to and from a typed-value stream as a fixed sequence of elements.
 * Writing and reading must keep the same order and tags, since position alone tells the fields
 * apart. An errcode thrown on the way becomes a false return at the edge of WriteRequest or
 * ReadRequest.
 */
#include "common/containers/xfr_request.h"

#include <new>

void XfrRequestInit(XfrRequest* record) {
  if (record == nullptr) return;
  record->size = kXfrRequestSize;
  record->fileName = nullptr;
  record->flags = 0;
  record->type = 0;
  record->identityCount = 0;
  record->identities = nullptr;
  record->signatureKind = 0;
  record->retryInterval = 0;
  record->retryMode = 0;
}

void XfrRequestFree(XfrRequest* record) {
  if (record == nullptr) return;
  delete[] record->fileName;
  if (record->identities != nullptr) {
    for (std::uint16_t i = 0; i < record->identityCount; ++i) delete[] record->identities[i];
    delete[] record->identities;
  }
  // Resetting the pointers and the count makes a second call on the same record harmless.
  XfrRequestInit(record);
}

bool CXfrRequestStream::WriteRequest(const XfrRequest* record) {
  if (record == nullptr) return false;
  try {
    RemoveAll();
    Rewind();
    // One value serves for the whole record, because WriteValue has copied its bytes into the
    // stream before the next Set call replaces it.
    CTypedValue v;
    v.SetWord(record->size);
    WriteValue(v);
    v.SetString(record->fileName);
    WriteValue(v);
    v.SetWord(record->flags);
    WriteValue(v);
    v.SetWord(record->type);
    WriteValue(v);
    v.SetWord(record->identityCount);
    WriteValue(v);
    if (record->identityCount != 0 && record->identities == nullptr) throw errcode_range;
    for (std::uint16_t i = 0; i < record->identityCount; ++i) {
      v.SetString(record->identities[i]);
      WriteValue(v);
    }
    v.SetInt(record->signatureKind);
    WriteValue(v);
    v.SetDword(record->retryInterval);
    WriteValue(v);
    v.SetWord(record->retryMode);
    WriteValue(v);
    return true;
  } catch (errcode) {
    return false;
  }
}

namespace {

// The next element, which a record requires.
CTypedValue ReadRequired(CValueStream& stream) {
  CTypedValue v;
  // ReadValue reports the end of the data as false; throwing instead sends a truncated record down
  // the same path as a wrong tag.
  if (!stream.ReadValue(v)) throw errcode_range;
  return v;
}

}  // namespace

bool CXfrRequestStream::ReadRequest(XfrRequest* record) {
  if (record == nullptr) return false;
  XfrRequestInit(record);
  try {
    Rewind();
    record->size = ReadRequired(*this).GetWord();
    // The element points into the stream's own bytes, so the record takes a copy that outlives the
    // stream.
    record->fileName = ReadRequired(*this).GetString();
    record->flags = ReadRequired(*this).GetWord();
    record->type = ReadRequired(*this).GetWord();
    // The count stays local until the array exists, so identityCount never describes an array that
    // was not allocated.
    const std::uint16_t count = ReadRequired(*this).GetWord();
    if (count != 0) {
      // Zero-filled and counted together, so a record abandoned halfway frees cleanly.
      const char** identities = new (std::nothrow) const char*[count]();
      if (identities == nullptr) return false;
      record->identities = identities;
      record->identityCount = count;
      // With count 3 and the second text missing, the array is left as copy, null, null, and
      // delete[] on a null does nothing.
      for (std::uint16_t i = 0; i < count; ++i)
        identities[i] = ReadRequired(*this).GetString();
    }
    record->signatureKind = ReadRequired(*this).GetInt();
    record->retryInterval = ReadRequired(*this).GetDword();
    record->retryMode = ReadRequired(*this).GetWord();
    return true;
  } catch (errcode) {
    return false;
  }
}
