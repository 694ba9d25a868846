// Builds without libzmq have no ZeroMQ column.
#include "column.h"

namespace kvlink_tool {

std::unique_ptr<BenchColumn> MakeZeroMqColumn() {
  return nullptr;
}

}  // namespace kvlink_tool
