// The content object: a private copy of one block of bytes.
#ifndef KVLINK_CONTENT_CONTENT_H_
#define KVLINK_CONTENT_CONTENT_H_

#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"

namespace kvlink {

class CKvContent final : public IKvContent {
 public:
  CKvContent() = default;
  CKvContent(const CKvContent&) = delete;
  CKvContent& operator=(const CKvContent&) = delete;

  // Replaces the held bytes with a copy of data. A negative length, null data with a positive
  // length, or a copy that cannot be made fails and keeps the previous content.
  KvResult KVLINK_CALL SetData(int32_t length, const void* data) override;
  // Copies the held bytes to destination; null destination fails when bytes are held.
  KvResult KVLINK_CALL GetData(void* reserved, void* destination) override;

  int32_t length() const { return length_; }

 private:
  int32_t length_ = 0;
  std::unique_ptr<unsigned char[]> data_;
};

}  // namespace kvlink

#endif  // KVLINK_CONTENT_CONTENT_H_
