// The factory contract: a new object, or null when it cannot be made. Nothing is thrown.
#ifndef KVLINK_BOUNDARY_FACTORY_H_
#define KVLINK_BOUNDARY_FACTORY_H_

#include <new>

namespace kvlink {

template <typename Class, typename Interface>
Interface* NewObject() noexcept {
  try {
    return new (std::nothrow) Class();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace kvlink

#endif  // KVLINK_BOUNDARY_FACTORY_H_
