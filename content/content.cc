/*
 * Owns one private block of bytes that SetData replaces whole and GetData copies out;
 * CreateContent is the C entry point that makes the object.
 */
#include "content/content.h"

#include <cstring>
#include <new>

#include "boundary/factory.h"

namespace kvlink {

KvResult KVLINK_CALL CKvContent::SetData(int32_t length, const void* data) {
  if (length < 0 || (data == nullptr && length > 0)) return E_FAIL;
  std::unique_ptr<unsigned char[]> copy;
  if (length > 0) {
    copy.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(length)]);
    if (copy == nullptr) return E_FAIL;
    std::memcpy(copy.get(), data, static_cast<std::size_t>(length));
  }
  // The members change only after the last failure exit, so bytes and length stay a matching pair.
  data_ = std::move(copy);
  length_ = length;
  return S_OK;
}

KvResult KVLINK_CALL CKvContent::GetData(void* /*reserved*/, void* destination) {
  if (length_ == 0) return S_OK;
  if (destination == nullptr) return E_FAIL;
  // No size is passed in, so destination must have room for length_ bytes.
  std::memcpy(destination, data_.get(), static_cast<std::size_t>(length_));
  return S_OK;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvContent* KVLINK_CALL CreateContent(void) {
  return kvlink::NewObject<kvlink::CKvContent, IKvContent>();
}
