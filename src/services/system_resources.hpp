#pragma once
// Memory, processor and root file system figures, sampled from the kernel at each call.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "async/event_loop.hpp"
#include "async/task.hpp"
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

// One reading of the first line of /proc/stat: idle (idle + I/O wait) and total jiffies.
struct CpuSample {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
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
// The same without holding a thread: the files are read on the loop's blocking pool and the
// pause between the two processor samples is a timer.
async::Task<SystemResourcesStatus> sample_system_resources(async::EventLoop& loop, const ResourceSources& sources);

// Throws std::runtime_error("Unable to read CPU usage from /proc/stat") for a malformed line.
CpuSample read_cpu_sample(const std::filesystem::path& stat_file);
// Busy share between two samples, in 0..100 and rounded; 0.0 when no time passed.
// Counters that go backwards (a hot-unplugged CPU) count as no change.
double cpu_percent_between(const CpuSample& first, const CpuSample& second);

// Rounds to two decimals, as the figures are reported.
double round_percent(double value);

}  // namespace tc
