// What the library costs when it is not moving frames: CPU while idle, memory per queued frame,
// memory of idle objects.
#ifndef KVLINK_BENCH_FOOTPRINT_H_
#define KVLINK_BENCH_FOOTPRINT_H_

#include "results.h"

namespace kvlink_tool {

// A typed server with its connected client, nothing else running in the process.
IdleFigures MeasureIdle(double seconds);

// Held memory of one idle server of each kind, then of one client connected to it; best first
// in the process, before other objects leave freed memory that these would reuse.
FootprintFigures MeasureIdleObjects();

// First over 10,000 queued frames; then over `requested` frames on a second server if they
// fit in a quarter of the memory still available.
MemoryFigures MeasureMemory(long long requested);

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_FOOTPRINT_H_
