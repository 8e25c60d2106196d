// platform/cpus.h
// How many processors the process may run on.
#pragma once

namespace qzf::platform {

// The processors in the process's affinity mask (sched_getaffinity); 1 when
// the system does not tell.
int usableCpuCount();

}  // namespace qzf::platform
