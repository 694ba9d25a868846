// Builds without libzmq have no ZeroMQ column.
#include "bench_column.h"

namespace kvlink_tool {

std::unique_ptr<BenchColumn> MakeZeroMqColumn() {
  return nullptr;
}

}  // namespace kvlink_tool
