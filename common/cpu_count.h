// How many CPUs this process may use.
#pragma once

// At least 1. On Linux the CPUs of the process's affinity mask (what taskset
// and cpusets leave it); elsewhere the CPUs online.
unsigned usableCpus();
