/*
 * Reads memory, processor and root file system figures from /proc and statvfs, with the paths and
 * the sampling pause taken from ResourceSources. Memory comes from /proc/meminfo in kB, converted
 * to bytes. The processor figure is the busy share between two readings of the first line of
 * /proc/stat taken cpu_interval apart. collect_system_resources does the pause by sleeping the
 * thread. sample_system_resources runs the reads on the loop's blocking pool and waits on a loop
 * timer between the two processor readings. Any unreadable or malformed source throws
 * std::runtime_error.
 */
#include "services/system_resources.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tc {

namespace fs = std::filesystem;

// For example, 37.5678 becomes 3756.78, rounds to 3757, and comes back as 37.57.
double round_percent(double value) { return std::round(value * 100.0) / 100.0; }

namespace {

std::string read_proc_file(const fs::path& path) {
    // Read through a stream: /proc files report a size of 0.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Maps the text before each colon to the first word after it, so "MemTotal:  16384 kB" gives
// MemTotal = 16384 and the unit is dropped. Lines with no colon or no value are skipped, a
// repeated name keeps its last value, and a non-numeric value throws.
std::map<std::string, std::uint64_t> parse_meminfo(const std::string& text) {
    std::map<std::string, std::uint64_t> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 1));
        std::string first;
        if (!(rest >> first)) continue;
        try {
            values[line.substr(0, colon)] = std::stoull(first);
        } catch (const std::exception&) {
            throw std::runtime_error("Unexpected value in /proc/meminfo: " + line);
        }
    }
    return values;
}

}  // namespace

CpuSample read_cpu_sample(const fs::path& stat_file) {
    std::string text = read_proc_file(stat_file);
    std::istringstream first_line(text.substr(0, text.find('\n')));
    std::vector<std::string> words;
    for (std::string w; first_line >> w;) words.push_back(w);
    // At least four numbers after "cpu" are required, so numbers[3] below always exists.
    if (words.size() < 5 || words[0] != "cpu") throw std::runtime_error("Unable to read CPU usage from /proc/stat");
    std::vector<std::uint64_t> numbers;
    try {
        for (std::size_t i = 1; i < words.size(); ++i) numbers.push_back(std::stoull(words[i]));
    } catch (const std::exception&) {
        throw std::runtime_error("Unable to read CPU usage from /proc/stat");
    }
    CpuSample sample;
    // Idle is the fourth number plus the fifth, when present. For "cpu 10 0 5 80 5", idle is 85
    // and total is 100.
    sample.idle = numbers[3] + (numbers.size() > 4 ? numbers[4] : 0);
    for (auto n : numbers) sample.total += n;
    return sample;
}

double cpu_percent_between(const CpuSample& first, const CpuSample& second) {
    // For samples {85, 100} then {165, 200}, total is 100 and idle is 80, giving 20.0.
    std::uint64_t total = second.total > first.total ? second.total - first.total : 0;
    std::uint64_t idle = second.idle > first.idle ? second.idle - first.idle : 0;
    if (total == 0) return 0.0;
    double percent = (1.0 - static_cast<double>(idle) / static_cast<double>(total)) * 100.0;
    return round_percent(std::clamp(percent, 0.0, 100.0));
}

MemoryResourceStatus build_memory_resource_status(const ResourceSources& sources) {
    auto values = parse_meminfo(read_proc_file(sources.proc_dir / "meminfo"));
    auto total_it = values.find("MemTotal");
    if (total_it == values.end()) throw std::runtime_error("MemTotal missing from /proc/meminfo");
    auto available_it = values.find("MemAvailable");
    // Falls back to MemFree when MemAvailable is absent.
    if (available_it == values.end()) available_it = values.find("MemFree");
    if (available_it == values.end()) {
        throw std::runtime_error("Unable to determine available memory from /proc/meminfo");
    }
    MemoryResourceStatus status;
    // For MemTotal 16384 kB and MemAvailable 4096 kB: total is 16777216 bytes, used is 12582912,
    // and percent is 75.0.
    status.total = total_it->second * 1024;
    status.available = available_it->second * 1024;
    status.used = status.total > status.available ? status.total - status.available : 0;
    status.percent = status.total == 0 ? 0.0 : round_percent(100.0 * static_cast<double>(status.used) /
                                                             static_cast<double>(status.total));
    return status;
}

CpuResourceStatus build_cpu_resource_status(const ResourceSources& sources) {
    fs::path stat_file = sources.proc_dir / "stat";
    CpuSample first = read_cpu_sample(stat_file);
    // Blocks the calling thread for the whole interval.
    std::this_thread::sleep_for(sources.cpu_interval);
    CpuSample second = read_cpu_sample(stat_file);
    CpuResourceStatus status;
    status.percent = cpu_percent_between(first, second);
    return status;
}

DiskResourceStatus build_disk_resource_status(const ResourceSources& sources) {
    struct statvfs info {};
    if (::statvfs(sources.root.c_str(), &info) != 0) {
        throw std::runtime_error("Cannot read file system statistics of " + sources.root.string());
    }
    DiskResourceStatus status;
    std::uint64_t fragment = info.f_frsize;
    status.total = static_cast<std::uint64_t>(info.f_blocks) * fragment;
    // Free uses the blocks available to unprivileged users, but used subtracts all free blocks.
    // With blocks reserved for root, used plus free is therefore less than total.
    status.free = static_cast<std::uint64_t>(info.f_bavail) * fragment;
    status.used = static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * fragment;
    status.percent = status.total == 0 ? 0.0 : round_percent(100.0 * static_cast<double>(status.used) /
                                                             static_cast<double>(status.total));
    return status;
}

// Any throw propagates, so the caller never gets a partial status.
SystemResourcesStatus collect_system_resources(const ResourceSources& sources) {
    SystemResourcesStatus status;
    status.memory = build_memory_resource_status(sources);
    status.cpu = build_cpu_resource_status(sources);
    status.disk = build_disk_resource_status(sources);
    return status;
}

// `sources` is read after both suspensions, so the caller's object must outlive the task. The
// lambdas capture frame locals by reference, which stay valid because each run_blocking is awaited
// before the frame moves on.
async::Task<SystemResourcesStatus> sample_system_resources(async::EventLoop& loop, const ResourceSources& sources) {
    const fs::path stat_file = sources.proc_dir / "stat";
    SystemResourcesStatus status;
    CpuSample first;
    auto before_pause = [&] {
        status.memory = build_memory_resource_status(sources);
        first = read_cpu_sample(stat_file);
    };
    co_await loop.run_blocking(before_pause);
    co_await loop.sleep(sources.cpu_interval);
    auto after_pause = [&] {
        // The second reading is taken after the timer, one interval after the first.
        status.cpu.percent = cpu_percent_between(first, read_cpu_sample(stat_file));
        status.disk = build_disk_resource_status(sources);
    };
    co_await loop.run_blocking(after_pause);
    co_return status;
}

Json SystemResourcesStatus::to_json() const {
    return Json{{"memory", Json{{"total", memory.total},
                                {"used", memory.used},
                                {"available", memory.available},
                                {"percent", memory.percent}}},
                {"cpu", Json{{"percent", cpu.percent}}},
                {"disk", Json{{"total", disk.total}, {"used", disk.used}, {"free", disk.free}, {"percent", disk.percent}}}};
}

}  // namespace tc
