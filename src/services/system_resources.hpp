#pragma once
// Memory, processor and root file system figures, sampled from the kernel at each call.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "utils/json_io.hpp"

namespace tc {

struct MemoryResourceStatus {
    std::uint64_t total = 0, used = 0, available = 0;
    double percent = 0.0;
};

struct CpuResourceStatus {
    double percent = 0.0;
};

struct DiskResourceStatus {
    std::uint64_t total = 0, used = 0, free = 0;
    double percent = 0.0;
};

struct SystemResourcesStatus {
    MemoryResourceStatus memory;
    CpuResourceStatus cpu;
    DiskResourceStatus disk;

    Json to_json() const;
};

// Where the figures come from; tests point these at fixture files.
struct ResourceSources {
    std::filesystem::path proc_dir = "/proc";
    std::filesystem::path root = "/";
    std::chrono::milliseconds cpu_interval{100};
};

// Each throws std::runtime_error with the reason when its source cannot be read.
MemoryResourceStatus build_memory_resource_status(const ResourceSources& sources);
CpuResourceStatus build_cpu_resource_status(const ResourceSources& sources);
DiskResourceStatus build_disk_resource_status(const ResourceSources& sources);
// Memory, processor, disk, in that order. Blocks for the processor sampling interval.
SystemResourcesStatus collect_system_resources(const ResourceSources& sources);

// Rounds to two decimals, as the figures are reported.
double round_percent(double value);

}  // namespace tc
